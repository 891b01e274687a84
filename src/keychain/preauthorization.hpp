#pragma once
// Preauthorization: Chrome may use the key of every certificate the agent owns, recorded per
// fingerprint in "chromeAuthorizations" and "authorizationNeedsAttention".

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/record.hpp"
#include "keychain/code_identity.hpp"
#include "panel/plan.hpp"

namespace vorrel::keychain {

// The fingerprints to work on, sorted. `certificates` are plan assignments.
std::vector<std::string> authorizationTargets(const std::vector<panel::Assignment>& certificates,
                                              const core::Record& record, bool interactive);
// Reads the record from `configURL` (through the pass's `reads`), works the targets, writes the
// record once. Chrome's identity is `chrome` when given (checked for the installation this
// follows), else checked when a key is to be worked on.
void preauthorize(const core::Context& context, core::PassReads& reads, const std::vector<panel::Assignment>& certificates,
                  bool interactive, const ChromeCheck* chrome = nullptr);
// preauthorize, with its failure shown (interactive) and never passed on.
void attemptPreauthorization(const core::Context& context, core::PassReads& reads,
                             const std::vector<panel::Assignment>& certificates,
                             bool interactive, const ChromeCheck* chrome = nullptr);

}  // namespace vorrel::keychain
