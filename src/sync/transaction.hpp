#pragma once
// The installation of a pass's pending assignments as one unit: all installed and reported
// "installed", or everything that can be undone undone and all reported "error".

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "keychain/code_identity.hpp"
#include "keychain/import.hpp"
#include "panel/bundle.hpp"
#include "panel/plan.hpp"

namespace vorrel::sync {

// Most that one transaction holds of its bundles (pass phrases, PKCS#12 files and names), all
// fetched before the first import: some 64 bundles of the largest PKCS#12 file, thousands of
// ordinary ones. A transaction whose bundles hold more fails with "answer_too_large" before
// anything is imported.
inline constexpr std::size_t kMaxTransactionBundleBytes = 16u * 1024u * 1024u;

// A status report of the transaction, kept to be sent later.
struct StatusReport {
    panel::Assignment assignment;
    std::string state;
    std::string code;
};

struct TransactionInput {
    std::string token;
    bool interactive = false;
    std::map<std::string, std::string> folders;      // the record's mapping: its entries that name a folder
    std::vector<panel::Assignment> planAssignments;  // the plan's full "assignments"
    std::vector<panel::Assignment> assignmentsHere;  // this pass's assignments
    std::vector<panel::Assignment> pending;          // non-empty, in plan order
    // Where the transaction's reports go when its caller sends them itself (once Chrome is
    // starting again); none: they are sent as the transaction ends.
    std::vector<StatusReport>* reportsLater = nullptr;
};

// The part of the transaction that changes nothing: every pending assignment's target checked,
// its bundle fetched and checked against it, Chrome's code identity checked and each import
// prepared. Made before Chrome is asked to quit, so that none of it falls in the time Chrome is
// closed; a failure is kept, and the transaction fails with it as it would have failed there.
struct PreparedInstallation {
    std::exception_ptr failure;
    std::vector<panel::Bundle> bundles;
    std::vector<keychain::PreparedImport> imports;  // one per bundle, in the same order
    std::optional<keychain::ChromeCheck> chrome;
};
PreparedInstallation prepareInstallation(const core::Context& context, const TransactionInput& input);

// Changes `record` in place and saves it; the preauthorization that follows reads the record
// through the pass's `reads`. Fails with the failure that stopped it, after the rollback and the
// reports. `prepared` is prepareInstallation's for this same input.
void installPending(const core::Context& context, core::PassReads& reads, core::Record& record, const TransactionInput& input,
                    PreparedInstallation prepared);
void installPending(const core::Context& context, core::PassReads& reads, core::Record& record, const TransactionInput& input);

}  // namespace vorrel::sync
