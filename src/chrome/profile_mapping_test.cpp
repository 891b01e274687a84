/*
 * Checks the automatic mapping in two ways. A table of cases with known results is run through
 * many orders of both lists, since the result must not depend on order. Random lists then test
 * what must hold without a known answer: no folder is tied twice, and reversing both lists changes
 * nothing.
 */
#include "chrome/profile_mapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vorrel::chrome {
namespace {

using Mapping = std::map<std::string, std::string>;

struct MappingCase {
    const char* what;
    std::vector<PanelProfile> remote;
    std::vector<ChromeProfile> local;
    Mapping expected;
};

// Each case names the rule it holds to. In the last one, "7" is tied to the Chrome profile "7" by
// name; only when both are out of the way is the number 7 unique on each side, so that "Perfil 7"
// can take "Profile 07".
std::vector<MappingCase> mappingCases() {
    MappingCase nine{"nine numbered profiles, unrelated names left alone", {}, {}, {}};
    for (int i = 1; i <= 9; ++i) {
        nine.remote.push_back({"remote-" + std::to_string(i), "Perfil " + std::to_string(i)});
        nine.expected["remote-" + std::to_string(i)] = "folder-" + std::to_string(i);
    }
    // Listed from 9 down to 1, so that pairing by position would give wrong ties. The names are
    // bare digits, so "Perfil 3" and "3" can meet only in the number round.
    for (int i = 9; i >= 1; --i) nine.local.push_back({"folder-" + std::to_string(i), std::to_string(i)});
    nine.local.push_back({"extra", "Persona 1"});
    nine.local.push_back({"extra2", "SEPE"});

    return {
        nine,
        {"two Chrome profiles with the number 1", {{"r", "Perfil 1"}}, {{"a", "1"}, {"b", "01"}}, {}},
        {"Persona is no profile word", {{"r", "Perfil 1"}}, {{"a", "Persona 1"}}, {}},
        {"two panel profiles with the number 1", {{"r", "Perfil 1"}, {"s", "Profile 1"}}, {{"a", "1"}}, {}},
        {"exact name reserved before numbers", {{"r", "Perfil 1"}, {"s", "1"}}, {{"a", "1"}}, {{"s", "a"}}},
        {"names compare after folding", {{"r", "Trabajo"}}, {{"a", "TRABAJO"}}, {{"r", "a"}}},
        {"two Chrome profiles with one name", {{"r", "Trabajo"}}, {{"a", "Trabajo"}, {"b", "trabajo"}}, {}},
        {"two panel profiles with one name", {{"r", "Trabajo"}, {"s", " trabajó"}}, {{"a", "Trabajo"}}, {}},
        {"no panel profiles", {}, {{"a", "Trabajo"}}, {}},
        {"no Chrome profiles", {{"r", "Trabajo"}}, {}, {}},
        {"names first, then numbers among the rest",
         {{"r", "Casa"}, {"s", "Perfil 2"}, {"t", "Profile 3"}, {"u", "Otro"}},
         {{"Default", "casa"}, {"Profile 1", "2"}, {"Profile 2", "Perfil 3"}, {"Profile 3", "Nada"}},
         {{"r", "Default"}, {"s", "Profile 1"}, {"t", "Profile 2"}}},
        {"a profile tied by name takes no part in the number round",
         {{"r", "Perfil 4"}, {"s", "perfil 04"}},
         {{"a", "PERFIL 4"}, {"b", "4"}},
         {{"r", "a"}, {"s", "b"}}},
        {"a name on two Chrome profiles is not tied by its number either",
         {{"r", "Perfil 5"}},
         {{"a", "Perfil 5"}, {"b", "Perfil 5"}},
         {}},
        {"a unique number among the remaining profiles only",
         {{"r", "7"}, {"s", "Perfil 7"}},
         {{"a", "7"}, {"b", "Profile 07"}},
         {{"r", "a"}, {"s", "b"}}},
    };
}

// The items are taken by value because the shuffles below change the list in place.
template <typename T>
std::vector<std::vector<T>> orders(std::vector<T> items, std::mt19937& random) {
    std::vector<std::vector<T>> result;
    // Every order of short lists; for longer ones the reversed order and a sample of shuffles.
    if (items.size() <= 5) {
        // Permutes positions instead of items, so the items need no ordering of their own and
        // equal ones cause no trouble. Five items give 120 orders. An empty list gives one order,
        // the empty one, because the loop body runs before the first test; cases with an empty
        // side are therefore still checked.
        std::vector<std::size_t> index(items.size());
        for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
        do {
            std::vector<T> order;
            for (std::size_t i : index) order.push_back(items[i]);
            result.push_back(order);
        } while (std::next_permutation(index.begin(), index.end()));
        return result;
    }
    result.push_back(items);
    result.emplace_back(items.rbegin(), items.rend());
    // Together with the given and the reversed order this makes 62 lists, so the case with nine
    // and eleven profiles runs 62 × 62 = 3844 times.
    for (int i = 0; i < 60; ++i) {
        std::shuffle(items.begin(), items.end(), random);
        result.push_back(items);
    }
    return result;
}

TEST(AutomaticProfileMapping, TiesOnlyUnambiguousNamesAndNumbersWhateverTheOrderOfEitherList) {
    // A fixed seed, so that a failing order comes up again on the next run with the same library.
    std::mt19937 random(20240601);
    for (const auto& c : mappingCases()) {
        int checked = 0;
        for (const auto& remote : orders(c.remote, random)) {
            for (const auto& local : orders(c.local, random)) {
                const Mapping result = automaticProfileMapping(remote, local);
                // Stops at the first wrong order instead of reporting the same fault for thousands
                // of them.
                ASSERT_EQ(result, c.expected) << c.what << " (order " << checked << ")";
                ++checked;
            }
        }
        // Guards against a case that passes only because no order was produced for it.
        EXPECT_GT(checked, 0) << c.what;
    }
}

TEST(AutomaticProfileMapping, NeverTiesOneChromeFolderTwice) {
    std::mt19937 random(7);
    // Chosen to collide: "1", "01" and "Perfil 1" share a number, and "Casa", "casa" and "CASA "
    // fold to one name.
    const std::vector<std::string> labels = {"1", "01", "Perfil 1", "Profile 2", "2", "Casa", "casa", "CASA ", "Perfil 3"};
    for (int round = 0; round < 300; ++round) {
        std::vector<PanelProfile> remote;
        std::vector<ChromeProfile> local;
        // Zero to five profiles on each side, so empty lists come up as well.
        const int remoteCount = static_cast<int>(random() % 6);
        const int localCount = static_cast<int>(random() % 6);
        for (int i = 0; i < remoteCount; ++i) remote.push_back({"r" + std::to_string(i), labels[random() % labels.size()]});
        for (int i = 0; i < localCount; ++i) local.push_back({"f" + std::to_string(i), labels[random() % labels.size()]});
        const Mapping result = automaticProfileMapping(remote, local);
        std::set<std::string> folders;
        // insert reports false for a folder that is already in the set, which is how a second tie
        // to it shows.
        for (const auto& [id, folder] : result) EXPECT_TRUE(folders.insert(folder).second) << folder;
        std::reverse(remote.begin(), remote.end());
        std::reverse(local.begin(), local.end());
        EXPECT_EQ(automaticProfileMapping(remote, local), result);
    }
}

}  // namespace
}  // namespace vorrel::chrome
