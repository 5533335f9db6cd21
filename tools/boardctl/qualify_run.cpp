/*
 * Runs a plan on all boards of a fleet side by side and turns the outcome into JUnit XML or JSON.
 * runPlan gives each board a BoardSequence, which sets supply and noise directly on the board, has
 * the shared FleetReader take the samples, judges them with the check functions and fills its own
 * BoardResult. Settings and sample reads share the board's link, so the sequence waits for the
 * reader to be idle before it changes a setting. Each step ends in a verdict, and after the last
 * one the noise and supply are put back. The two writers work from the finished results.
 */
#include "qualify_run.h"

#include <boardlink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "module_reading.h"
#include "monitors.h"
#include "rounds.h"

namespace boardctl {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using modulemap::ModuleDescription;

// Used for the board calls here and for the FleetReader, so settings and samples concern the same
// bank.
constexpr std::uint8_t bank = 0;
// In 10 ms steps, so that a stop ends a long settling at once.
constexpr auto waitStep = std::chrono::milliseconds(10);

// False when stopped before the time was up.
bool waitUntil(Clock::time_point until, const std::atomic<bool>& stop) {
    // The stop flag is looked at before the clock, so a stop wins even when the time is already
    // up. With 25 ms to go the sleeps ask for 10, 10 and about 5 ms.
    while (!stop) {
        const auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, waitStep));
    }
    return false;
}

// Zero milliseconds returns at once, with false if the run is already stopped.
bool waitFor(unsigned milliseconds, const std::atomic<bool>& stop) {
    return waitUntil(Clock::now() + std::chrono::milliseconds(milliseconds), stop);
}

// Where the nine readings keep the board's VCC and the module's supply current.
std::size_t monitorIndex(std::string_view name) {
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].name == name) return i;
    throw std::logic_error("no monitor " + std::string(name));
}
// Looked up once as the program starts. If a monitor is renamed in the table, monitorIndex throws
// then, and no run can read the wrong column.
const std::size_t vccIndex = monitorIndex("VCC");
const std::size_t currentIndex = monitorIndex("Current_sens");

// A pattern with one conversion ignores b, as printf does with surplus arguments. Conversions must
// suit a double, so callers print whole numbers with %.0f. Text past 159 characters is cut.
std::string format(const char* pattern, double a, double b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// The off setting takes the second path as well: its nominal 0 V is sent as 0 units, where 3.30 V
// is sent as 330.
void applySupply(Board& board, const SupplySetting& supply) {
    if (supply.kind == SupplySetting::Kind::selection) {
        board.run("SetPower", [&](std::uint16_t link) { return SetPower(link, bank, supply.selection); });
        return;
    }
    // The board takes the supply in 10 mV; Set_Module_VCC truncates, so round first.
    const auto units = static_cast<float>(std::round(supply.nominalVolts() * 100));
    board.run("Set_Module_VCC", [&](std::uint16_t link) { return Set_Module_VCC(link, bank, units); });
}

// A default NoisePoint sets both values to 0, which is how steps and putBack turn the noise off.
void applyNoise(Board& board, const NoisePoint& noise) {
    board.run("Set_VCC_noise_frequency",
              [&](std::uint16_t link) { return Set_VCC_noise_frequency(link, bank, noise.hertz); });
    board.run("Set_VCC_noise_amplitude",
              [&](std::uint16_t link) { return Set_VCC_noise_amplitude(link, bank, noise.millivolts); });
}

// For the power-up profile, which needs this one value as often as possible. Samples take their
// current from the FleetReader's readings instead.
double readCurrent(Board& board) {
    double milliamps = 0;
    board.run("GetCurrent_sens", [&](std::uint16_t link) { return GetCurrent_sens(link, bank, &milliamps); });
    return milliamps;
}

// Returns either a lone "problem" or the identification, never a mix, and takeSample looks for
// "problem" to know whether to try again. max-power-w is present for CMIS modules alone, and
// currentLimit depends on it.
Json identityOf(const ModuleDescription& module) {
    if (!modulemap::hasIdentification(module)) return {{"problem", module.problem}};
    const auto& id = module.identification;
    Json identity{{"vendor", id.vendorName},
                  {"part-number", id.partNumber},
                  {"serial", id.serialNumber},
                  {"type", id.identifier.name}};
    if (id.cmis) identity["power-class"] = id.cmis->powerClass, identity["max-power-w"] = id.cmis->maxPowerWatts;
    return identity;
}

// The thresholds check: each reading flagged at the step's level, with its value and the level it crossed.
void checkThresholds(const modulemap::Diagnostics& diagnostics, ThresholdLevel level, std::vector<std::string>& out) {
    // The flags come with the reading. Nothing is compared with the levels here; they just supply
    // the number in the message.
    for (const modulemap::Reading& reading : diagnostics.readings) {
        if (!reading.thresholds) continue;
        const modulemap::QuantityInfo& info = infoOf(reading.quantity);
        const std::string what = std::string(info.name) + (reading.lane ? " lane " + std::to_string(reading.lane) : "");
        const auto crossed = [&](bool flagged, const char* which, double limit) {
            if (flagged)
                out.push_back("thresholds: " + what + format(" %.4g ", reading.value) + info.unit + " beyond its " +
                              which + format(" %.4g ", limit) + info.unit);
        };
        const modulemap::Levels& levels = *reading.thresholds;
        crossed(reading.flags.highAlarm, "high alarm", levels.highAlarm);
        crossed(reading.flags.lowAlarm, "low alarm", levels.lowAlarm);
        // Alarms are reported at both levels. Warnings are added at the warning level, but not for
        // a reading already in alarm, so a value beyond both its high alarm and high warning gives
        // one line.
        if (level != ThresholdLevel::warning || reading.flags.alarm()) continue;
        crossed(reading.flags.highWarning, "high warning", levels.highWarning);
        crossed(reading.flags.lowWarning, "low warning", levels.lowWarning);
    }
}

// Needs module.diagnostics to be set; checkSample returns before this call when it is not.
void checkStatus(const ModuleDescription& module, const StepChecks& checks, std::vector<std::string>& out) {
    const modulemap::Diagnostics& diagnostics = *module.diagnostics;
    for (const modulemap::LaneStatus& lane : diagnostics.lanes) {
        const std::string where = " on lane " + std::to_string(lane.lane);
        if (checks.noTxFault && lane.txFault) out.push_back("tx-fault: TX fault" + where);
        if (checks.noRxLos && lane.rxLos) out.push_back("rx-los: RX LOS" + where);
    }
    if (!checks.ready) return;
    // A CMIS module is judged by its state and any other by its data-not-ready flag, so one of the
    // two tests below applies, not both.
    const auto& cmis = module.identification.cmis;
    if (cmis && cmis->moduleState.code != static_cast<std::uint8_t>(modulemap::CmisState::ready))
        out.push_back("ready: module state " + cmis->moduleState.name + ", not ModuleReady");
    if (!cmis && diagnostics.dataNotReady) out.push_back("ready: the module says its data is not ready");
}

// Gives the limit in mA, or nothing when the step has none. The power class goes before
// current-ma, provided a maximum power is known and the supply is above 0 V, which also keeps the
// division valid. For example, 12 W at 3.30 V is 3636 mA, and a boardCurrentMa of 100 makes the
// limit 3736 mA.
std::optional<double> currentLimit(const StepChecks& checks, const Json& identity, double volts) {
    if (checks.currentFromPowerClass && identity.contains("max-power-w") && volts > 0)
        return identity.value("max-power-w", 0.0) / volts * 1000 + checks.boardCurrentMa;
    return checks.currentLimitMa;
}

// The board's and the module's checks on one sample.
std::vector<std::string> checkSample(const PlanStep& step, const Json& identity, double vcc, double current,
                                     const std::optional<ModuleDescription>& module) {
    std::vector<std::string> failures;
    const StepChecks& checks = step.checks;
    const double nominal = step.supply.nominalVolts();
    // The tolerance is a fraction of the nominal voltage: 0.03 at 3.30 V allows 0.099 V, so 3.21 V
    // passes and 3.20 V fails.
    if (checks.vccTolerance && std::abs(vcc - nominal) > *checks.vccTolerance * nominal)
        failures.push_back("vcc-tolerance: VCC" +
                           format(" %.3f V, not within %.3g %% of ", vcc, *checks.vccTolerance * 100) +
                           format("%.3f V", nominal));
    if (const auto limit = currentLimit(checks, identity, nominal); limit && current > *limit)
        failures.push_back("current-ma: supply current" + format(" %.0f mA above the limit %.0f mA", current, *limit));
    // Without a module, as with the supply off, the board's two checks above are all that apply.
    if (!module) return failures;
    // A module without diagnostics fails the sample even when the step has its module checks
    // switched off. The functions below dereference the diagnostics, so this return must stay
    // ahead of them.
    if (!module->diagnostics) {
        failures.push_back("module: no diagnostics (" + module->problem + ")");
        return failures;
    }
    if (checks.thresholds != ThresholdLevel::none) checkThresholds(*module->diagnostics, checks.thresholds, failures);
    checkStatus(*module, checks, failures);
    return failures;
}

Json readingsOf(const ModuleDescription& module) {
    Json readings = Json::array();
    if (!module.diagnostics) return readings;
    for (const modulemap::Reading& reading : module.diagnostics->readings) {
        Json entry{{"quantity", infoOf(reading.quantity).name}, {"lane", reading.lane}, {"value", reading.value}};
        // The four levels are told apart by position alone, so their order is part of the output
        // format.
        if (reading.thresholds)
            entry["thresholds"] = {reading.thresholds->highAlarm, reading.thresholds->lowAlarm,
                                   reading.thresholds->highWarning, reading.thresholds->lowWarning};
        readings.push_back(entry);
    }
    return readings;
}

// A CMIS module's LowPwrRequestSW (byte 26 bit 4): cleared for high power. Other modules have none.
void requestModulePower(Board& board, bool high) {
    BoardModuleBus bus(board);
    std::uint8_t byte = 0;
    bus.read(modulemap::identificationDevice, 0, std::span(&byte, 1));
    // The control byte is laid out this way in CMIS, so the identifier is read first and any other
    // module is left untouched.
    if (!modulemap::isCmis(byte)) return;
    bus.read(modulemap::identificationDevice, modulemap::cmisControlsOffset, std::span(&byte, 1));
    constexpr std::uint8_t lowPowerRequest = 0x10;
    // Changing the byte just read keeps the other control bits: 0x50 becomes 0x40 for high power,
    // and 0x40 becomes 0x50 for low.
    byte = static_cast<std::uint8_t>(high ? byte & ~lowPowerRequest : byte | lowPowerRequest);
    bus.write(modulemap::identificationDevice, modulemap::cmisControlsOffset, byte);
}

// The inrush and settling: the supply off, then on, and its current read as fast as the link allows.
void profilePowerUp(Board& board, const PlanStep& step, StepResult& result, const std::atomic<bool>& stop) {
    // The step before may have left the supply on. Without this switch-off and the 20 ms after it
    // there would be no power-up to record.
    applySupply(board, SupplySetting{});
    if (!waitFor(20, stop)) return;
    applySupply(board, step.supply);
    // Time zero is when the switch-on call has returned. Each entry is stamped after its read, so
    // the first lies a little above 0 ms, and a read begun just before the end may lie past
    // profileMilliseconds.
    const auto on = Clock::now();
    const auto until = on + std::chrono::milliseconds(step.profileMilliseconds);
    while (!stop && Clock::now() < until) {
        const double milliamps = readCurrent(board);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - on).count();
        result.profile.push_back({ms, milliamps});
    }
}

// A sample's reads are due within its interval by the rounds' rule, but
// never in less than this: the nine readings and a module's pages take a
// healthy board tens of ms on a loaded machine, past a 10 ms interval.
constexpr double leastSampleDeadlineSeconds = 0.5;

double sampleDeadlineSeconds(const PlanStep& step) {
    return std::max(deadlineWithin(step.intervalMilliseconds / 1000.0), leastSampleDeadlineSeconds);
}

// One board's steps in turn, on a thread of its own. Its samples are read
// as a monitor round reads a board (FleetReader), each due at its time and
// within its deadline: a board that is late is not waited for, and its
// reads end in the background; until they do, its sample times pass
// missed. Other calls on its link wait for them.
class BoardSequence {
public:
    // Keeps references to all but the index, so what is passed in must outlive the sequence.
    // runPlan sees to that by waiting for its pool.
    BoardSequence(const Plan& plan, FleetReader& reader, std::size_t index, Board& board, BoardResult& result,
                  const std::atomic<bool>& stop, const StepDone& onStep)
        : plan_(plan), reader_(reader), index_(index), board_(board), result_(result), stop_(stop), onStep_(onStep) {}

    // Adds an entry for each plan step, run or not, so the results line up with the plan. After a
    // stop or a lost board the remaining steps are entered with a verdict but not run, and onStep
    // is not called for them.
    void run() {
        result_.board = board_.address().text();
        result_.name = board_.target().name;
        for (const PlanStep& step : plan_.steps) {
            // This reference is good until the next emplace_back, which may move the vector's
            // elements, so it must not be kept beyond this turn of the loop.
            StepResult& done = result_.steps.emplace_back();
            done.name = step.name;
            if (stop_ || failedBoard_) {
                done.verdict = stop_ ? Verdict::interrupted : Verdict::error;
                if (failedBoard_) done.failures.push_back("not run: an earlier step lost the board");
                continue;
            }
            runStep(step, done);
            // Runs on this board's thread, so the callback has to cope with calls for other boards
            // at the same time.
            if (onStep_) onStep_(result_, done);
        }
        putBack();
    }

private:
    void runStep(const PlanStep& step, StepResult& done) {
        const auto began = Clock::now();
        lostSamples_ = 0;
        try {
            // Reads that ran late in the step before may still hold the link. Waiting here keeps
            // the profile's timing and the new supply clear of them.
            reader_.waitIdle(index_);
            if (step.profileMilliseconds) profilePowerUp(board_, step, done, stop_);
            // Steps without a profile get their supply here; after a profile this sets the same
            // supply again.
            applySupply(board_, step.supply);
            // Comes after the supply, since a module without power cannot take the write.
            if (step.highPower && step.supply.kind != SupplySetting::Kind::off)
                requestModulePower(board_, *step.highPower);
            // A step without noise gets one point of 0 mV and 0 Hz, so the loop below still
            // settles and samples once, with the noise set to zero.
            const std::vector<NoisePoint> points = step.noise.empty() ? std::vector<NoisePoint>{{}} : step.noise;
            for (const NoisePoint& point : points) {
                // Late reads of the point before must end first, or they would measure under the
                // new point's noise.
                reader_.waitIdle(index_);
                applyNoise(board_, point);
                if (!sampleAt(step, point, done)) break;
            }
            reader_.waitIdle(index_);
            if (!step.noise.empty()) applyNoise(board_, {});
            // The order ranks the outcomes. A stop goes before lost samples, and these go before
            // failed checks, since a step with samples missing was not fully judged.
            done.verdict = stop_                   ? Verdict::interrupted
                           : lostSamples_ > 0      ? Verdict::error
                           : done.failures.empty() ? Verdict::pass
                                                   : Verdict::fail;
        } catch (const std::exception& error) {
            done.verdict = Verdict::error;
            done.failures.push_back(std::string("board: ") + error.what());
            // Gives up the rest of the plan for this board. The step's noise may still be on at
            // this point; putBack turns to that.
            failedBoard_ = true;
        }
        done.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    }

    // False when stopped. Sample k is due k intervals after the first,
    // whatever the samples before took, and its reads within its deadline
    // of that time.
    bool sampleAt(const PlanStep& step, const NoisePoint& point, StepResult& done) {
        // Settling comes before the schedule is made, so it takes nothing from the samples' own
        // times.
        if (!waitFor(step.settleMilliseconds, stop_)) return false;
        const double deadline = sampleDeadlineSeconds(step);
        const RoundSchedule schedule(step.intervalMilliseconds / 1000.0);
        MissedStarts missed(board_.target().label() + ": step " + step.name + ": ", "sample");
        for (unsigned i = 0; i < step.samples; ++i) {
            if (!waitUntil(schedule.start(i), stop_)) return false;
            // With no interval each sample is due as the one before ends.
            const auto scheduled = step.intervalMilliseconds ? schedule.start(i) : Clock::now();
            // With an interval of 100 ms and a deadline of 0.5 s, sample 3 is scheduled at 300 ms
            // and due by 800 ms. Samples 4 to 8 come up in that time and keep their own places.
            const auto due =
                scheduled + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline));
            const bool withModule = step.supply.kind != SupplySetting::Kind::off;
            // If the samples before used up this one's time as well, the reader is not asked, and
            // the sample is entered as missed.
            const BoardReading reading =
                Clock::now() >= due ? passedBy(deadline) : reader_.readOne(index_, withModule, due, deadline);
            // EBUSY stands for a sample that missed its time. Any other failure counts as taken,
            // so MissedStarts hears of missed times and not of failed reads.
            const bool taken = reading.readings || reading.cause != EBUSY;
            missed.afterRound(i + 1, taken ? 0 : 1, "found the board " + reading.failure);
            takeSample(step, point, done, reading, scheduled);
        }
        return true;
    }

    // A sample whose deadline passed before its reads could start.
    static BoardReading passedBy(double deadline) {
        // The cause is EBUSY so that sampleAt counts this sample among the missed.
        BoardReading reading;
        reading.failure = format("busy: the sample's time and its deadline of %g s passed before it", deadline);
        reading.cause = EBUSY;
        return reading;
    }

    void takeSample(const PlanStep& step, const NoisePoint& point, StepResult& done, const BoardReading& reading,
                    Clock::time_point due) {
        // The scheduled time is recorded, not the time of the read. It counts from started_, so it
        // runs on from step to step.
        Json sample{{"seconds", std::chrono::duration<double>(due - started_).count()},
                    {"noise-mv", point.millivolts},
                    {"noise-hz", point.hertz}};
        const std::string where =
            step.noise.empty() ? "" : format("at %.0f mV %.0f Hz: ", point.millivolts, point.hertz);
        // Writes a failure to the sample as it is, and to the step with the noise point in front
        // unless the same text is there already. Values are rounded in the text, so 910.2 and
        // 910.4 mA over one limit make one entry, and 912 mA makes a second.
        const auto note = [&](const std::string& failure) {
            // The first failure creates the array, so a sample without failures has no such key.
            sample["failures"].push_back(failure);
            const std::string named = where + failure;
            if (std::find(done.failures.begin(), done.failures.end(), named) == done.failures.end())
                done.failures.push_back(named);
        };
        if (!reading.readings) {
            // Late, missed or failed: the step names the cause, the board's checks are not judged.
            ++lostSamples_;
            sample["error"] = {{"errno", causeName(reading.cause)}, {"message", reading.failure}};
            note("board: " + reading.failure);
            done.samples.push_back(std::move(sample));
            return;
        }
        const double vcc = (*reading.readings)[vccIndex];
        const double current = (*reading.readings)[currentIndex];
        // Keeps the first full identity and tries again while there is none or just a problem.
        // This must come before checkSample, which takes the module's maximum power from it.
        if (reading.module && (result_.module.empty() || result_.module.contains("problem")))
            result_.module = identityOf(*reading.module);
        sample["vcc"] = vcc;
        sample["current-ma"] = current;
        if (reading.module) sample["module"] = readingsOf(*reading.module);
        for (const std::string& failure : checkSample(step, result_.module, vcc, current, reading.module))
            note(failure);
        done.samples.push_back(std::move(sample));
    }

    // The supply as the plan's end says, the noise off, whatever happened before.
    void putBack() {
        // run reaches this after a stop and after a lost board too. Late reads are let finish
        // first, so that the link is free for the last settings.
        reader_.waitIdle(index_);
        try {
            applyNoise(board_, {});
            applySupply(board_, plan_.endSupply);
        } catch (const std::exception& first) {
            try {  // once more: a reconnect may be all it needs
                // Both calls are repeated, as the first try may have failed at either.
                applyNoise(board_, {});
                applySupply(board_, plan_.endSupply);
            } catch (const std::exception& error) {
                // Recorded and not thrown. It makes passed() false even when every step passed.
                result_.endFailure =
                    std::string("supply not put back to ") + plan_.endSupply.text() + ": " + error.what();
            }
        }
    }

    const Plan& plan_;
    // Shared by the sequences of all boards; index_ picks this board in it.
    FleetReader& reader_;
    std::size_t index_;
    Board& board_;
    BoardResult& result_;
    const std::atomic<bool>& stop_;
    const StepDone& onStep_;
    // Set by an exception in runStep and not cleared afterwards.
    bool failedBoard_ = false;
    unsigned lostSamples_ = 0;  // of the step under way: late, missed or failed
    // Zero for the samples' seconds, taken when the sequence is built.
    Clock::time_point started_ = Clock::now();
};

std::string xmlEscaped(const std::string& text) {
    std::string out;
    // Works byte by byte. Where char is signed, UTF-8 bytes from 0x80 up would count as below 0x20
    // without the cast below and turn into '?'. A carriage return is replaced too.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // XML 1.0 has no place for control characters other than tab and newline.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
                    out += '?';
                else
                    out += c;
        }
    }
    return out;
}

void writeTestCase(std::ostream& out, const BoardResult& board, const StepResult& step) {
    // A board without a name goes by its address. writeJunit does the same, so a case and its
    // suite carry the same name.
    const std::string suite = board.name.empty() ? board.board : board.name;
    out << "    <testcase classname=\"" << xmlEscaped(suite) << "\" name=\"" << xmlEscaped(step.name) << "\" time=\""
        << format("%.3f", step.seconds) << "\">\n      <properties>\n";
    for (const char* key : {"serial", "part-number", "vendor"})
        out << "        <property name=\"" << key << "\" value=\"" << xmlEscaped(board.module.value(key, std::string()))
            << "\"/>\n";
    out << "      </properties>\n";
    // A passing case gets no outcome element, and an interrupted one becomes "skipped". The
    // message attribute holds the first failure, or the verdict's name when there is none, and the
    // body holds all failures, one to a line.
    if (step.verdict != Verdict::pass) {
        const char* tag = step.verdict == Verdict::fail    ? "failure"
                          : step.verdict == Verdict::error ? "error"
                                                           : "skipped";
        const std::string first = step.failures.empty() ? verdictName(step.verdict) : step.failures.front();
        std::string all;
        for (const std::string& failure : step.failures) all += failure + "\n";
        out << "      <" << tag << " message=\"" << xmlEscaped(first) << "\">" << xmlEscaped(all) << "</" << tag
            << ">\n";
    }
    out << "    </testcase>\n";
}

}  // namespace

// These words go into the JSON results and into JUnit messages, so changing one changes both
// outputs.
const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return "pass";
        case Verdict::fail:
            return "fail";
        case Verdict::error:
            return "error";
        case Verdict::interrupted:
            return "interrupted";
    }
    return "error";
}

// A step that was interrupted or ended in error counts against the board just as a failed one
// does.
bool BoardResult::passed() const {
    if (!endFailure.empty()) return false;
    for (const StepResult& step : steps)
        if (step.verdict != Verdict::pass) return false;
    return true;
}

std::vector<BoardResult> runPlan(const Plan& plan, Fleet& fleet, const std::atomic<bool>& stop,
                                 const StepDone& onStep) {
    // Sized before any thread starts, so each sequence can fill its own element without a lock and
    // the references to them stay valid.
    std::vector<BoardResult> results(fleet.size());
    // Declared ahead of the pool, so it outlives the sequences that use it.
    FleetReader reader(fleet, bank);
    // A thread per board keeps its sequence's time, mostly waiting; the
    // reads go to the fleet's --jobs threads.
    {
        WorkerPool sequences(static_cast<unsigned>(fleet.size()));
        // The task takes i by value, since the loop goes on while tasks run.
        for (std::size_t i = 0; i < fleet.size(); ++i)
            sequences.submit([&, i] {
                try {
                    BoardSequence(plan, reader, i, fleet.board(i), results[i], stop, onStep).run();
                } catch (const std::exception& error) {
                    // Keeps one board's exception from escaping into the pool's thread. As an end
                    // failure it still makes passed() false.
                    results[i].endFailure = error.what();
                }
            });
    }  // the pool's end waits for every sequence
    return results;
}

void writeJunit(std::ostream& out, const Plan& plan, const std::vector<BoardResult>& results) {
    // Counted before anything is written, because the totals are attributes of the opening
    // element. Looking up a verdict that did not occur adds it with a count of 0.
    std::map<Verdict, std::size_t> totals;
    for (const BoardResult& board : results)
        for (const StepResult& step : board.steps) ++totals[step.verdict];
    std::size_t tests = 0;
    for (const auto& [verdict, count] : totals) tests += count;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" << xmlEscaped(plan.name) << "\" tests=\""
        << tests << "\" failures=\"" << totals[Verdict::fail] << "\" errors=\"" << totals[Verdict::error] << "\">\n";
    for (const BoardResult& board : results) {
        std::map<Verdict, std::size_t> counts;
        for (const StepResult& step : board.steps) ++counts[step.verdict];
        out << "  <testsuite name=\"" << xmlEscaped(board.name.empty() ? board.board : board.name) << "\" tests=\""
            << board.steps.size() << "\" failures=\"" << counts[Verdict::fail] << "\" errors=\""
            << counts[Verdict::error] << "\" skipped=\"" << counts[Verdict::interrupted] << "\">\n";
        for (const StepResult& step : board.steps) writeTestCase(out, board, step);
        // Putting the supply back belongs to no step, so its failure is written as text here and
        // leaves the counts as they are.
        if (!board.endFailure.empty()) out << "    <system-err>" << xmlEscaped(board.endFailure) << "</system-err>\n";
        out << "  </testsuite>\n";
    }
    out << "</testsuites>\n";
}

Json resultsDocument(const Plan& plan, const std::vector<BoardResult>& results) {
    Json boards = Json::array();
    for (const BoardResult& board : results) {
        Json steps = Json::array();
        for (const StepResult& step : board.steps)
            steps.push_back({{"name", step.name},
                             {"verdict", verdictName(step.verdict)},
                             {"failures", step.failures},
                             {"seconds", step.seconds},
                             {"samples", step.samples},
                             {"profile", step.profile}});
        Json entry{{"board", board.board}, {"module", board.module}, {"passed", board.passed()}, {"steps", steps}};
        // This key and end-failure are left out when empty, so whatever reads the document must
        // allow for their absence.
        if (!board.name.empty()) entry["name"] = board.name;
        if (!board.endFailure.empty()) entry["end-failure"] = board.endFailure;
        boards.push_back(std::move(entry));
    }
    Json planSteps = Json::array();
    // Carries each step's supply as text, so the results can be understood without the plan at
    // hand.
    for (const PlanStep& step : plan.steps) planSteps.push_back({{"name", step.name}, {"supply", step.supply.text()}});
    return {{"plan", {{"name", plan.name}, {"steps", planSteps}, {"end-supply", plan.endSupply.text()}}},
            {"boards", boards}};
}

}  // namespace boardctl
