/*
 * Plays a terminal from two separate queues, lines and secrets, each used up from the front, so a
 * test queues its answers in the order they will be asked for. What is written or prompted is kept
 * apart, in order.
 */
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "platform/terminal.hpp"

namespace vorrel::platform::fake {

// A terminal whose input is a script of lines and whose output is kept for assertions.
class ScriptedTerminal : public Terminal {
public:
    ScriptedTerminal() = default;
    explicit ScriptedTerminal(std::vector<std::string> input) : input_(input.begin(), input.end()) {}

    void writeLine(const std::string& line) override { output.push_back(line); }
    std::optional<std::string> readLine() override {
        if (input_.empty()) return std::nullopt;
        std::string line = input_.front();
        input_.pop_front();
        return line;
    }
    bool readSecret(const std::string& prompt, const std::function<void(std::string_view)>& take) override {
        // Kept even when no secret is queued and the answer is false.
        prompts.push_back(prompt);
        if (secrets_.empty()) return false;
        // The view points into the queued string, so the secret is removed only after take has
        // returned.
        take(secrets_.front());
        secrets_.pop_front();
        return true;
    }
    void addInput(const std::string& line) { input_.push_back(line); }
    void addSecret(const std::string& secret) { secrets_.push_back(secret); }
    std::string joined() const {
        std::string all;
        for (const auto& line : output) all += line + "\n";
        return all;
    }

    std::vector<std::string> output;
    std::vector<std::string> prompts;

private:
    std::deque<std::string> input_;
    std::deque<std::string> secrets_;
};

}  // namespace vorrel::platform::fake
