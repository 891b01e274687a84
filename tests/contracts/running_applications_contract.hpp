#pragma once
// The contract of every RunningApplications. A harness gives `applications`, the
// `bundleIdentifier()` of an application it can `start()` (one instance, in the background),
// and stops whatever is left of it when it goes. Real processes need real time to start and
// quit: the tests look a bounded number of times.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/running_applications.hpp"

namespace vorrel::platform::contracts {

template <class Harness>
class RunningApplicationsContract : public ::testing::Test {
protected:
    template <class Condition>
    static bool eventually(Condition condition) {
        for (int look = 0; look < 2500; ++look) {
            if (condition()) return true;
            ::usleep(4000);
        }
        return condition();
    }

    Harness harness;
};

TYPED_TEST_SUITE_P(RunningApplicationsContract);

TYPED_TEST_P(RunningApplicationsContract, AnUnknownBundleIdentifierHasNoInstances) {
    EXPECT_TRUE(this->harness.applications.withBundleIdentifier("es.vorrel.no-such-application").empty());
    EXPECT_TRUE(this->harness.applications.withBundleIdentifier("").empty());
}

TYPED_TEST_P(RunningApplicationsContract, AStartedApplicationIsListedUntilItIsAskedToQuit) {
    RunningApplications& applications = this->harness.applications;
    const std::string identifier = this->harness.bundleIdentifier();
    ASSERT_TRUE(applications.withBundleIdentifier(identifier).empty()) << "already running: " << identifier;
    this->harness.start();
    std::vector<RunningApplication> listed;
    ASSERT_TRUE(this->eventually([&] {
        listed = applications.withBundleIdentifier(identifier);
        return !listed.empty();
    }));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_GT(listed[0].pid, 0);
    applications.activate(listed[0]);
    EXPECT_EQ(applications.withBundleIdentifier(identifier).size(), 1u);  // activating starts nothing
    applications.terminate(listed[0]);
    EXPECT_TRUE(this->eventually([&] { return applications.withBundleIdentifier(identifier).empty(); }));
    // A process that is gone is no failure for either request.
    applications.terminate(listed[0]);
    applications.activate(listed[0]);
}

REGISTER_TYPED_TEST_SUITE_P(RunningApplicationsContract, AnUnknownBundleIdentifierHasNoInstances,
                            AStartedApplicationIsListedUntilItIsAskedToQuit);

}  // namespace vorrel::platform::contracts
