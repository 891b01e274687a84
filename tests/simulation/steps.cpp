#include "steps.hpp"

#include <random>
#include <sstream>

namespace vorrel::simulation {

namespace {

struct KindInfo {
    Kind kind;
    const char* name;
    int weight;  // how often a seed draws it
    int aRange;  // a is drawn from [0, aRange)
    int bRange;
};

// Passes make about a third of a life; faults about a tenth.
const KindInfo kKinds[] = {
    {Kind::pass, "pass", 36, 1, 1},
    {Kind::assign, "assign", 7, 3, 1},
    {Kind::replace, "replace", 4, 3, 1},
    {Kind::release, "release", 4, 3, 1},
    {Kind::reassign, "reassign", 3, 3, 3},
    {Kind::restartReady, "restart-ready", 6, 1, 1},
    {Kind::restartWait, "restart-wait", 3, 1, 1},
    {Kind::restartRefuse, "restart-refuse", 1, 1, 1},
    {Kind::planChangesMidPass, "plan-changes-mid-pass", 2, 3, 1},
    {Kind::answer500, "answer-500", 2, 6, 1},
    {Kind::answer401, "answer-401", 1, 6, 1},
    {Kind::foreignBundle, "foreign-bundle", 1, 3, 1},
    {Kind::slowAnswer, "slow-answer", 2, 6, 1},
    {Kind::chromeQuit, "chrome-quit", 3, 4, 1},
    {Kind::chromeStart, "chrome-start", 4, 1, 1},
    {Kind::chromeStartSeparated, "chrome-start-separated", 2, 3, 1},
    {Kind::profileAdded, "profile-added", 1, 1, 1},
    {Kind::profileRenamed, "profile-renamed", 1, 4, 1},
    {Kind::preferencesEdited, "preferences-edited", 2, 4, 1},
    {Kind::ownCertificate, "own-certificate", 1, 1, 1},
    {Kind::setupAgain, "setup-again", 1, 2, 1},
    {Kind::crashAt, "crash-at", 3, 24, 2},
    {Kind::failAt, "fail-at", 2, 24, 2},
    {Kind::diskFull, "disk-full", 1, 16, 1},
    {Kind::chromeIgnoresQuit, "chrome-ignores-quit", 1, 1, 1},
};

const KindInfo& infoOf(Kind kind) {
    for (const KindInfo& info : kKinds)
        if (info.kind == kind) return info;
    return kKinds[0];
}

}  // namespace

const char* kindName(Kind kind) { return infoOf(kind).name; }

std::optional<Kind> kindNamed(const std::string& name) {
    for (const KindInfo& info : kKinds)
        if (name == info.name) return info.kind;
    return std::nullopt;
}

std::string toText(const Step& step) {
    return std::string(kindName(step.kind)) + " " + std::to_string(step.a) + " " + std::to_string(step.b);
}

std::string toText(const std::vector<Step>& steps) {
    std::string text;
    for (const Step& step : steps) text += (text.empty() ? "" : ", ") + toText(step);
    return text;
}

std::optional<std::vector<Step>> stepsFromText(const std::string& text) {
    std::vector<Step> steps;
    std::stringstream all(text);
    std::string item;
    while (std::getline(all, item, ',')) {
        std::stringstream words(item);
        std::string name;
        Step step;
        if (!(words >> name)) continue;
        if (!(words >> step.a >> step.b)) return std::nullopt;
        std::string rest;
        if (words >> rest) return std::nullopt;
        bool known = false;
        for (const KindInfo& info : kKinds) {
            if (name != info.name) continue;
            known = step.a >= 0 && step.a < info.aRange && step.b >= 0 && step.b < info.bRange;
            step.kind = info.kind;
        }
        if (!known) return std::nullopt;
        steps.push_back(step);
    }
    return steps;
}

std::vector<Step> lifeOf(std::uint64_t seed, int count) {
    // A generator of fixed definition, so that a seed means the same life on every machine.
    std::mt19937_64 random(seed);
    int total = 0;
    for (const KindInfo& info : kKinds) total += info.weight;
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) {
        int pick = static_cast<int>(random() % static_cast<std::uint64_t>(total));
        const KindInfo* chosen = &kKinds[0];
        for (const KindInfo& info : kKinds) {
            if (pick < info.weight) {
                chosen = &info;
                break;
            }
            pick -= info.weight;
        }
        Step step{chosen->kind, static_cast<int>(random() % static_cast<std::uint64_t>(chosen->aRange)),
                  static_cast<int>(random() % static_cast<std::uint64_t>(chosen->bRange))};
        steps.push_back(step);
    }
    return steps;
}

}  // namespace vorrel::simulation
