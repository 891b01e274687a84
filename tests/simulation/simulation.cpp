#include "simulation.hpp"

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <iostream>
#include <set>

#include "fault_world.hpp"
#include "flow_fixture.hpp"
#include "panel_model.hpp"
#include "person.hpp"
#include "platform/files.hpp"

namespace vorrel::simulation {

namespace {

constexpr int kSettlingPasses = 6;
constexpr std::chrono::seconds kSlowAnswer{50};

// VORREL_SIMULATION_TRACE=1: every step, what it did and what the agent asked the panel.
bool tracing() {
    static const bool on = std::getenv("VORREL_SIMULATION_TRACE") != nullptr;
    return on;
}

bool isPanel(Kind kind) { return kind >= Kind::assign && kind <= Kind::slowAnswer; }
bool isPerson(Kind kind) { return kind >= Kind::chromeQuit && kind <= Kind::ownCertificate; }
bool isFault(Kind kind) { return kind >= Kind::crashAt; }

// The fault armed for the next pass.
struct Armed {
    std::optional<Step> fault;
    bool chromeIgnoresQuit = false;
};

class World {
public:
    explicit World(const Life& life) : panel(flow), person(flow), checker(flow, panel, person) {
        Json mapping = Json::object();
        for (const PanelProfile& profile : PanelModel::profiles()) mapping[profile.id] = profile.folder;
        flow.writePairedRecord(mapping, life.layout == Layout::separated ? Json{{"isolationRequested", true}} : Json::object());
        flow.wrapKeychain = [this](platform::Keychain& inner) -> std::unique_ptr<platform::Keychain> {
            return std::make_unique<reliability::CountingKeychain>(inner, keychainPoints, imported);
        };
        flow.panel.setOnRequest([this](const std::string& path) {
            if (panel.slow(path)) flow.clock().advance(kSlowAnswer);
        });
        flow.files().onMutation = [this](const std::string& what) {
            switch (filePoints.at(what)) {
                case reliability::FaultPoints::Outcome::proceed: return;
                case reliability::FaultPoints::Outcome::crash: throw platform::fake::SimulatedCrash{};
                case reliability::FaultPoints::Outcome::fail:
                    throw platform::FileError(diskFull ? "No space left on device: " + what : "injected failure at " + what);
            }
        };
    }

    ~World() { flow.panel.setOnRequest(nullptr); }

    // One "sync" (or another command of the agent that runs a pass); false when the agent died in it.
    bool pass(const Armed& armed, std::string& escaped, const std::string& command = "sync") {
        diskFull = false;
        if (armed.fault) {
            const Step& fault = *armed.fault;
            const bool keychain = fault.b % 2 == 1 && fault.kind != Kind::diskFull;
            reliability::FaultPoints& points = keychain ? keychainPoints : filePoints;
            const int at = points.count() + 1 + fault.a;
            if (fault.kind == Kind::crashAt) points.arm(at, reliability::FaultMode::crash);
            if (fault.kind == Kind::failAt) points.arm(at, reliability::FaultMode::once);
            if (fault.kind == Kind::diskFull) {
                diskFull = true;
                points.arm(at, reliability::FaultMode::fromThenOn);
            }
        }
        if (armed.chromeIgnoresQuit) flow.setChromeIgnoresQuit(true);
        bool alive = true;
        try {
            const int status = flow.run(command);
            // A pairing that did not finish is the person's to repeat, as the agent told them.
            if (command == "setup") pairingUnfinished = status != 0;
            if (tracing() && status != 0) std::cerr << "  exit status " << status << "\n";
        } catch (const platform::fake::SimulatedCrash&) {
            alive = false;
            if (command == "setup") pairingUnfinished = true;
        } catch (const std::exception& failure) {
            escaped = failure.what();
        }
        if (tracing()) {
            std::cerr << "  pass" << (alive ? "" : " (died)") << (escaped.empty() ? "" : " escaped: " + escaped) << ":";
            for (const auto& request : flow.panel.requests()) std::cerr << " " << request.path;
            std::cerr << "\n    file operations " << filePoints.count() << ", keychain operations " << keychainPoints.count()
                      << ", Chrome on:";
            for (const Path& directory : person.runningDataDirectories()) std::cerr << " " << directory.filename().string();
            std::cerr << "\n    keychain:";
            for (const std::string& fingerprint : flow.keychainFingerprints()) {
                std::string name = fingerprint.substr(0, 8);
                for (const auto& [id, certificate] : panel.issuedCertificates())
                    if (certificate.fingerprint == fingerprint) name = id;
                std::cerr << " " << name;
            }
            std::cerr << "\n";
            for (const auto& request : flow.panel.requests("/report")) std::cerr << "    report " << request.body << "\n";
            for (const std::string& line : flow.terminal().output) std::cerr << "    | " << line << "\n";
            if (std::getenv("VORREL_SIMULATION_TRACE_RECORD")) std::cerr << "    record " << core::serialize(flow.record()) << "\n";
        }
        flow.terminal().output.clear();
        flow.endProcess();
        filePoints.disarm();
        keychainPoints.disarm();
        if (armed.chromeIgnoresQuit) flow.setChromeIgnoresQuit(false);
        panel.passEnded();
        panel.absorb();
        return alive;
    }

    flows::FlowMac flow;
    PanelModel panel;
    Person person;
    Checker checker;
    reliability::FaultPoints filePoints;
    reliability::FaultPoints keychainPoints;
    std::set<std::string> imported;
    bool diskFull = false;
    bool pairingUnfinished = false;
};

// The panel's labels of a new pairing: the names of the Chrome profiles they are tied to.
std::vector<std::string> labelsOf(const Person& person) {
    std::vector<std::string> labels;
    for (const PanelProfile& profile : PanelModel::profiles()) labels.push_back(person.profile(profile.folder)->name);
    return labels;
}

std::optional<Failure> first(int step, const std::vector<Violation>& found) {
    if (found.empty()) return std::nullopt;
    return Failure{step, found.front()};
}

}  // namespace

Life lifeOfSeed(std::uint64_t seed, int count) {
    return Life{seed % 2 == 0 ? Layout::shared : Layout::separated, lifeOf(seed, count)};
}

std::string toText(const Life& life) {
    return std::string(life.layout == Layout::shared ? "shared" : "separated") + ": " + toText(life.steps);
}

std::optional<Life> lifeFromText(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string layout = text.substr(0, colon);
    if (layout != "shared" && layout != "separated") return std::nullopt;
    auto steps = stepsFromText(text.substr(colon + 1));
    if (!steps) return std::nullopt;
    return Life{layout == "shared" ? Layout::shared : Layout::separated, *steps};
}

std::string Failure::describe(const Life& life) const {
    const std::string where = step < static_cast<int>(life.steps.size())
                                  ? "step " + std::to_string(step) + " (" + toText(life.steps[static_cast<std::size_t>(step)]) + ")"
                                  : "convergence";
    return "invariant " + std::to_string(violation.invariant) + " at " + where + ": " + violation.what;
}

std::optional<Failure> live(const Life& life) {
    World world(life);
    Armed armed;
    bool dirty = false;             // a pass died and no pass has ended since
    std::vector<Path> owed;         // Chrome open before the pass that died
    const auto checkPass = [&](int index, const std::vector<Path>& before, bool alive,
                               const std::string& escaped) -> std::optional<Failure> {
        if (!escaped.empty()) return Failure{index, {0, "the agent let a failure escape: " + escaped}};
        if (!alive) {
            dirty = true;
            for (const Path& directory : before)
                if (std::find(owed.begin(), owed.end(), directory) == owed.end()) owed.push_back(directory);
            return first(index, world.checker.records());
        }
        dirty = false;
        std::vector<Path> expected = before;
        expected.insert(expected.end(), owed.begin(), owed.end());
        owed.clear();
        if (auto failure = first(index, world.checker.chromeReopened(expected, world.person.runningDataDirectories())))
            return failure;
        return first(index, world.checker.atRest());
    };

    for (std::size_t i = 0; i < life.steps.size(); ++i) {
        const Step& step = life.steps[i];
        const int index = static_cast<int>(i);
        if (tracing()) std::cerr << index << " " << toText(step) << "\n";
        if (isFault(step.kind)) {
            if (step.kind == Kind::chromeIgnoresQuit)
                armed.chromeIgnoresQuit = true;
            else
                armed.fault = step;
            continue;
        }
        if (step.kind == Kind::pass || step.kind == Kind::setupAgain) {
            const auto before = world.person.runningDataDirectories();
            std::string escaped;
            if (step.kind == Kind::setupAgain) world.flow.terminal().addInput(world.panel.enrol(labelsOf(world.person), step.a == 1));
            const bool alive = world.pass(armed, escaped, step.kind == Kind::pass ? "sync" : "setup");
            armed = {};
            if (auto failure = checkPass(index, before, alive, escaped)) return failure;
            continue;
        }
        if (isPanel(step.kind) && !world.panel.apply(step) && tracing()) std::cerr << "  (does not apply)\n";
        if (isPerson(step.kind)) {
            const auto runningBefore = world.person.runningDataDirectories();
            if (!world.person.apply(step) && tracing()) std::cerr << "  (does not apply)\n";
            // What the person quit is no longer owed to them.
            const auto runningAfter = world.person.runningDataDirectories();
            for (const Path& directory : runningBefore)
                if (std::find(runningAfter.begin(), runningAfter.end(), directory) == runningAfter.end())
                    owed.erase(std::remove(owed.begin(), owed.end(), directory), owed.end());
        }
        if (auto failure = first(index, dirty ? world.checker.records() : world.checker.atRest())) return failure;
    }

    // The panel settles and faults stop: a few passes bring everything in line.
    const int end = static_cast<int>(life.steps.size());
    world.panel.settle();
    if (world.pairingUnfinished) {
        const auto before = world.person.runningDataDirectories();
        std::string escaped;
        world.flow.terminal().addInput(world.panel.enrol(labelsOf(world.person), false));
        const bool alive = world.pass({}, escaped, "setup");
        if (auto failure = checkPass(end, before, alive, escaped)) return failure;
    }
    for (int pass = 0; pass < kSettlingPasses; ++pass) {
        const auto before = world.person.runningDataDirectories();
        std::string escaped;
        const bool alive = world.pass({}, escaped);
        if (auto failure = checkPass(end, before, alive, escaped)) return failure;
        if (world.checker.converged().empty()) break;
    }
    if (auto failure = first(end, world.checker.converged())) return failure;
    // And the next pass changes nothing.
    const std::string still = Checker::fingerprintOfMac(world.flow);
    const auto before = world.person.runningDataDirectories();
    std::string escaped;
    const bool alive = world.pass({}, escaped);
    if (auto failure = checkPass(end, before, alive, escaped)) return failure;
    if (Checker::fingerprintOfMac(world.flow) != still)
        return Failure{end, {6, "a pass after convergence still changed the Mac"}};
    if (!world.checker.converged().empty()) return Failure{end, {6, "a pass after convergence undid it"}};
    return std::nullopt;
}

Life shrink(const Life& life, const Failure& failure, int attempts) {
    Life best = life;
    const auto stillFails = [&](const Life& candidate) {
        if (attempts-- <= 0) return false;
        const auto found = live(candidate);
        return found && found->violation.invariant == failure.violation.invariant;
    };
    // Drop what comes after the failing step first: it cannot matter, except at convergence.
    if (failure.step >= 0 && failure.step < static_cast<int>(best.steps.size())) {
        Life cut = best;
        cut.steps.resize(static_cast<std::size_t>(failure.step) + 1);
        if (stillFails(cut)) best = cut;
    }
    for (std::size_t chunk = std::max<std::size_t>(best.steps.size() / 2, 1); chunk >= 1 && attempts > 0; chunk /= 2) {
        bool removed = true;
        while (removed && attempts > 0) {
            removed = false;
            for (std::size_t start = 0; start < best.steps.size() && attempts > 0;) {
                Life candidate = best;
                const auto from = candidate.steps.begin() + static_cast<std::ptrdiff_t>(start);
                candidate.steps.erase(from, from + static_cast<std::ptrdiff_t>(std::min(chunk, best.steps.size() - start)));
                if (stillFails(candidate)) {
                    best = candidate;
                    removed = true;
                } else {
                    start += chunk;
                }
            }
        }
        if (chunk == 1) break;
    }
    return best;
}

}  // namespace vorrel::simulation
