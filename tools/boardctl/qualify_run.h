// Running a qualification plan over a fleet: each board its own sequence
// of steps, its supply put back as the plan says at the end, whatever
// happened; and the results as JUnit XML and JSON.
#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "fleet.h"
#include "qualify_plan.h"

namespace boardctl {

enum class Verdict { pass, fail, error, interrupted };
const char* verdictName(Verdict verdict);

struct StepResult {
    std::string name;
    Verdict verdict = Verdict::pass;
    std::vector<std::string> failures;  // each naming the check and the values
    double seconds = 0;                 // how long the step took
    nlohmann::json samples = nlohmann::json::array();
    nlohmann::json profile = nlohmann::json::array();  // [ms since switch-on, mA] of a power-up step
};

struct BoardResult {
    std::string board;                                 // HOST:PORT
    std::string name;                                  // from the boards file, if any
    nlohmann::json module = nlohmann::json::object();  // identification: vendor, part-number, serial, type
    std::vector<StepResult> steps;
    std::string endFailure;  // empty when the supply was put back as the plan says
    bool passed() const;
};

// Runs the plan on every board at once. `stop` (set by a signal) ends
// each board's sequence at its next sample; the supply is put back all the same.
// `onStep` hears of each step as a board finishes it, from the board's thread.
using StepDone = std::function<void(const BoardResult&, const StepResult&)>;
std::vector<BoardResult> runPlan(const Plan& plan, Fleet& fleet, const std::atomic<bool>& stop,
                                 const StepDone& onStep = {});

void writeJunit(std::ostream& out, const Plan& plan, const std::vector<BoardResult>& results);
nlohmann::json resultsDocument(const Plan& plan, const std::vector<BoardResult>& results);

}  // namespace boardctl
