#pragma once
// One synchronization pass as a value: what it reads more than once, the operation scope and its
// time. sync() makes it at its start; it ends with the pass, however the pass ends, and with it
// every document it kept, the scope (every Chrome instance counts again) and the pass's deadline.

#include "core/context.hpp"
#include "core/record.hpp"
#include "panel/plan.hpp"

namespace vorrel::sync {

class Pass {
public:
    explicit Pass(core::Context& context) : context(context), scope(context), time_(context) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    const core::Context& context;  // as every part of the pass sees it
    // The record (read before every profile and in each preauthorization) and the keychain's
    // fingerprints: the same bytes are parsed once.
    core::PassReads reads;
    // The plan: the same answer for every profile, parsed once.
    panel::LastPlan plans;
    // The separated profile the pass is working on; none for the whole browser.
    core::OperationScope scope;

private:
    core::PassTime time_;
};

}  // namespace vorrel::sync
