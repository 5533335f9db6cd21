// On the minimal board: each family of functions once (time per call), and a
// survey of every exported function; both report the frames, sends, receives
// and heap allocations that a call makes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boardlink.h"

namespace {

constexpr std::uint16_t libraryLink = 0;
// Kept apart from libraryLink so that the Connect and Disconnect entries can open and close it
// without cutting the link that the other calls use.
constexpr std::uint16_t reconnectedLink = 900;
constexpr std::uint8_t i2cDevice = 0x50;
constexpr std::uint8_t fullI2cLength = 255;
constexpr double i2cWritePauseFloorMs = 30.0;  // three full packets, 10 ms after each

std::array<std::uint8_t, 256> i2cData{};
// What the address readers make of the minimal board's register value.
constexpr const char* longestAddressText = "253.254.253.254";

// Calls the function once per iteration and reports what each call cost.
template <typename Call>
void measureCalls(benchmark::State& state, Call&& call) {
    // The board and the link are made ready before the counters start, so connecting adds nothing
    // to the figures. Without either of them the function returns before the loop.
    bench::MinimalBoard* board = bench::minimalBoard(state);
    if (board == nullptr || !bench::connectLink(state, libraryLink, board->port())) return;
    const std::uint64_t framesBefore = board->framesServed();
    const auto start = bench::Clock::now();
    bench::CallCounts counts;
    {
        // One scope spans the whole loop, so the counts are totals over all iterations and are
        // handed on together with the number of calls.
        const bench::CountingScope scope;
        for (auto _ : state) {
            if (!call()) {
                bench::failWithErrno(state, "call failed");
                break;
            }
        }
        counts = scope.counts();
    }
    // After a failed call the loop ended early, so no figures are reported.
    if (state.error_occurred()) return;
    const double elapsed = bench::secondsSince(start);
    const auto calls = static_cast<std::uint64_t>(state.iterations());
    bench::reportPerCall(state, counts, board->framesServed() - framesBefore, calls);
    // Seconds per call scaled to microseconds: 0.5 s over 1,000 calls gives 500.
    state.counters["us/call"] = elapsed / static_cast<double>(calls) * 1e6;
}

void monitorRead(benchmark::State& state) {
    double volts = 0;
    measureCalls(state, [&] { return Get_VCC(libraryLink, 0, &volts); });
}

void registerRead(benchmark::State& state) {
    std::uint16_t value = 0;
    // The second argument picks the direction: 0 reads and 1 writes, as the two survey entries for
    // this function show.
    measureCalls(state, [&] { return AccessBoardRegister(libraryLink, 0, 0, 2, &value); });
}

void eepromRead(benchmark::State& state) {
    std::uint8_t byte = 0;
    measureCalls(state, [&] { return EEPROM_Read(libraryLink, 0, 0x0100, &byte); });
}

void i2cRead(benchmark::State& state) {
    std::array<std::uint8_t, 256> buffer{};
    measureCalls(state, [&] { return I2C_Read(libraryLink, i2cDevice, 0, fullI2cLength, buffer.data(), 1, 1); });
}

void i2cWrite(benchmark::State& state) {
    measureCalls(state, [&] { return I2C_Write(libraryLink, i2cDevice, 0, i2cData.data(), fullI2cLength, 1, 1); });
    // Without this return, reading the unset "us/call" would create it as 0 and report -30,000 µs
    // over the floor.
    if (state.error_occurred()) return;
    state.counters["floor_ms"] = i2cWritePauseFloorMs;
    // The floor is in milliseconds and the call time in microseconds, hence the factor: a call of
    // 30,450 µs shows 450, the part that the pauses do not explain.
    state.counters["over_floor_us"] = state.counters["us/call"] - i2cWritePauseFloorMs * 1000.0;
}

void networkRead(benchmark::State& state) {
    // Room for the longest dotted address, 15 characters, and its terminating zero.
    std::array<char, 16> text{};
    measureCalls(state, [&] { return readIPConfiguration(libraryLink, text.data()); });
}

// Every exported function, a fixed number of calls each: the heap allocations
// and frames of one call.
struct SurveyEntry {
    const char* function;
    // Becomes the benchmark's fixed iteration count.
    int calls;
    std::function<bool()> call;
    // Left empty when the call needs no preparation; surveyCall tests for that.
    std::function<bool()> prepare;  // before each call, neither timed nor counted
};

// The entries keep a reference to port, not its value, so the variable passed in must outlive them
// and may be filled in after this function returns.
std::vector<SurveyEntry> surveyEntries(std::uint16_t& port) {
    // Static because the lambdas use these after the function has returned. The entries share
    // them, so the register write sends whatever earlier entries left in value, or 0 if none ran.
    static std::uint16_t value = 0;
    static std::uint8_t byte = 0;
    static double reading = 0;
    static std::array<std::uint8_t, 256> buffer{};
    static std::array<char, 16> text{};
    const std::uint16_t l = libraryLink;
    // Used twice: as the measured call of Connect, and as the preparation of Disconnect, which
    // needs a connected link each time.
    const auto reconnect = [&port] {
        bench::forgetLink(reconnectedLink);
        return Connect(reconnectedLink, "127.0.0.1", port);
    };
    // I2C_Write gets 10 calls because its pauses alone take 30 ms: 10 calls wait 300 ms, where 200
    // would wait 6 s. Apart from GetAPIRev and readIPConfiguration, whose results are compared
    // with an expected value, an entry succeeds when the library call returns true.
    return {
        {"GetAPIRev", 200, [] { return GetAPIRev() == 4096; }, {}},
        {"Connect", 20, reconnect, {}},
        {"Disconnect", 20, [] { return Disconnect(reconnectedLink); }, reconnect},
        {"AccessBoardRegister read", 200, [l] { return AccessBoardRegister(l, 0, 0, 2, &value); }, {}},
        {"AccessBoardRegister write", 200, [l] { return AccessBoardRegister(l, 1, 0, 2, &value); }, {}},
        {"SetPort", 200, [l] { return SetPort(l, 0, 5); }, {}},
        {"GetPort", 200, [l] { return GetPort(l, 0, &value); }, {}},
        {"SetPower", 200, [l] { return SetPower(l, 0, 1); }, {}},
        {"Set_Module_VCC", 200, [l] { return Set_Module_VCC(l, 0, 330.0f); }, {}},
        {"Set_VCC_noise_amplitude", 200, [l] { return Set_VCC_noise_amplitude(l, 0, 10); }, {}},
        {"Set_VCC_noise_frequency", 200, [l] { return Set_VCC_noise_frequency(l, 0, 100000); }, {}},
        {"GetCurrent_sens", 200, [l] { return GetCurrent_sens(l, 0, &reading); }, {}},
        {"GetCurrent_sens_VCC1", 200, [l] { return GetCurrent_sens_VCC1(l, 0, &reading); }, {}},
        {"GetCurrent_sens_VCCTX", 200, [l] { return GetCurrent_sens_VCCTX(l, 0, &reading); }, {}},
        {"GetCurrent_sens_VCCRX", 200, [l] { return GetCurrent_sens_VCCRX(l, 0, &reading); }, {}},
        {"Get_VCC", 200, [l] { return Get_VCC(l, 0, &reading); }, {}},
        {"Get_VCC1", 200, [l] { return Get_VCC1(l, 0, &reading); }, {}},
        {"Get_VCCTX", 200, [l] { return Get_VCCTX(l, 0, &reading); }, {}},
        {"Get_VCCRX", 200, [l] { return Get_VCCRX(l, 0, &reading); }, {}},
        {"Get_temperature", 200, [l] { return Get_temperature(l, 0, &reading); }, {}},
        {"EEPROM_Write", 200, [l] { return EEPROM_Write(l, 0, 0x0100, 0x5A); }, {}},
        {"EEPROM_Read", 200, [l] { return EEPROM_Read(l, 0, 0x0100, &byte); }, {}},
        {"I2C_Write 255", 10, [l] { return I2C_Write(l, i2cDevice, 0, buffer.data(), fullI2cLength, 1, 1); }, {}},
        {"I2C_Read 255", 200, [l] { return I2C_Read(l, i2cDevice, 0, fullI2cLength, buffer.data(), 1, 1); }, {}},
        {"ChangeIPConfiguration", 200, [l] { return ChangeIPConfiguration(l, "192.168.1.10"); }, {}},
        {"SetEthIPMask", 200, [l] { return SetEthIPMask(l, "255.255.255.0"); }, {}},
        {"SetEthIPGateway", 200, [l] { return SetEthIPGateway(l, "192.168.1.1"); }, {}},
        {"readIPConfiguration",
         200,
         [l] { return readIPConfiguration(l, text.data()) && std::strcmp(text.data(), longestAddressText) == 0; },
         {}},
        {"readIPMask", 200, [l] { return readIPMask(l, text.data()); }, {}},
        {"readGateway", 200, [l] { return readGateway(l, text.data()); }, {}},
    };
}

// Unlike measureCalls, this opens a new scope for every iteration and adds up the results, because
// the preparation between calls must stay out of the counts.
void surveyCall(benchmark::State& state, const SurveyEntry& entry) {
    bench::MinimalBoard* board = bench::minimalBoard(state);
    if (board == nullptr || !bench::connectLink(state, libraryLink, board->port())) return;
    bench::CallCounts counts;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        if (entry.prepare) {
            // Stops the clock during preparation; the counters are off as well, since the previous
            // iteration's scope has already ended.
            state.PauseTiming();
            const bool prepared = entry.prepare();
            state.ResumeTiming();
            if (!prepared) {
                bench::failWithErrno(state, "preparing the call failed");
                break;
            }
        }
        // Read after the preparation, so that frames served for a reconnect are not charged to the
        // call.
        const std::uint64_t framesBefore = board->framesServed();
        const bench::CountingScope scope;
        const bool succeeded = entry.call();
        // Taken straight after the call, before the bookkeeping and the building of an error
        // message, which may allocate while the scope still lives.
        const bench::CallCounts made = scope.counts();
        frames += board->framesServed() - framesBefore;
        counts.allocations += made.allocations;
        counts.sends += made.sends;
        counts.receives += made.receives;
        if (!succeeded) {
            bench::failWithErrno(state, std::string(entry.function) + " failed");
            break;
        }
    }
    if (state.error_occurred()) return;
    bench::reportPerCall(state, counts, frames, static_cast<std::uint64_t>(state.iterations()));
}

// Zero until a survey benchmark starts and stores the board's port; the Connect and Disconnect
// entries read it through their reference.
std::uint16_t surveyPort = 0;

// Registers the survey before main runs the benchmarks; the board's port is
// only known once the minimal board has started, so the entries read it late.
const bool surveyRegistered = [] {
    // Static because each registered benchmark holds a reference to its entry and runs long after
    // this lambda has returned. The vector must not change afterwards, or those references would
    // dangle.
    static const std::vector<SurveyEntry> entries = surveyEntries(surveyPort);
    for (const SurveyEntry& entry : entries) {
        benchmark::RegisterBenchmark(("survey/" + std::string(entry.function)).c_str(),
                                     [&entry](benchmark::State& state) {
                                         bench::MinimalBoard* board = bench::minimalBoard(state);
                                         if (board == nullptr) return;
                                         // Set before surveyCall, whose entries may connect to
                                         // this port.
                                         surveyPort = board->port();
                                         surveyCall(state, entry);
                                     })
            ->Iterations(entry.calls)
            ->Repetitions(1)
            ->UseRealTime();
    }
    // The value itself carries nothing; initialising the constant is what makes the registration
    // run before main.
    return true;
}();

}  // namespace

// Real time is used because a call spends much of its time waiting for the board's reply, which
// CPU time would leave out. These register after the survey, as initialisers within one file run
// from top to bottom.
BENCHMARK(registerRead)->Name("cost/register_read")->UseRealTime();
BENCHMARK(monitorRead)->Name("cost/monitor_read_Get_VCC")->UseRealTime();
BENCHMARK(eepromRead)->Name("cost/EEPROM_Read")->UseRealTime();
BENCHMARK(i2cRead)->Name("cost/I2C_Read_255")->UseRealTime();
BENCHMARK(i2cWrite)->Name("cost/I2C_Write_255")->UseRealTime();
BENCHMARK(networkRead)->Name("cost/network_read_readIPConfiguration")->UseRealTime();
