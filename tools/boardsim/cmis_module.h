// A CMIS module (QSFP-DD, OSFP) at 0xA0: a lower page, upper pages behind
// the page select (byte 127) and, for the lane pages 10h-1Fh, the bank
// select (byte 126). It runs the module state machine: ModuleLowPwr after
// insertion, ModulePwrUp then ModuleReady a set time after the host clears
// LowPwrRequestSW (byte 26 bit 4), ModuleLowPwr again when the host sets
// it, ModuleFault when the control endpoint says so. Its flags latch: a
// condition sets its bit, and reading the byte clears it. Unpowered it
// keeps nothing: the supply going off or coming on puts it back as at
// power-on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>

#include "boardsim/module_model.h"

namespace boardsim {

enum class CmisState : std::uint8_t { lowPower = 1, poweringUp = 2, ready = 3, poweringDown = 4, fault = 5 };

class CmisModule {
public:
    using Page = std::array<std::uint8_t, 128>;

    explicit CmisModule(const ModuleSetup& setup);

    // The module state at `seconds` on the board's clock.
    CmisState state(double seconds) const;
    // True when the memory is an image: its readings stay as the image has them.
    bool fromImage() const { return fromImage_; }
    // A lane's output disable bit, page 10h byte 130 of bank 0.
    bool laneDisabled(std::size_t lane) const { return (lanePage(0x10)[130 - 128] >> lane & 1) != 0; }
    // The power it draws in W: the low-power limit until it is ready, its
    // class's maximum once it is.
    double watts(double seconds) const;

    // The memory now, with `now` measured and `state` set by the control endpoint.
    void render(std::array<std::uint8_t, 256>& memory, const ModuleReadings& now, const ModuleState& state,
                double seconds);
    void absorb(const std::array<std::uint8_t, 256>& memory, double seconds);
    // The host read `count` bytes from `offset`: the latched flags among them clear.
    void noteRead(std::uint8_t offset, std::size_t count);
    // Plugged in again: back to ModuleLowPwr as after insertion.
    void plugIn(double seconds);
    // The supply went off or came on: ModuleLowPwr with LowPwrRequestSW set,
    // every lane's data path deactivated and its outputs enabled as at
    // power-on, no flag latched, page and bank 0. An image's module comes
    // back in the state and data path states the image holds.
    void powerCycle(double seconds);
    void setFault(bool fault, double seconds);
    bool faulted() const { return faulted_; }

private:
    const Page& lanePage(std::uint8_t page) const;
    Page& page(std::uint8_t number) { return pages_[number]; }
    void build(const ModuleSetup& setup);
    void buildIdentification(const ModuleSetup& setup, bool osfp);
    void buildAdvertising(const ModuleSetup& setup);
    void buildThresholds();
    void load(std::span<const std::uint8_t> image);
    void latch(const ModuleReadings& now, const ModuleState& conditions, CmisState state);
    void showReadings(const ModuleReadings& now);

    std::array<std::uint8_t, 128> lower_{};
    std::map<std::uint8_t, Page> pages_;  // upper pages; the lane pages those of bank 0
    // Latched flag bits by offset: the lower page's below 128, page 11h's (bank 0) above.
    std::array<std::uint8_t, 256> latched_{};
    std::array<std::uint8_t, 256> imageFlags_{};  // conditions an image holds for good
    ModuleThresholds thresholds_;
    CmisState shown_ = CmisState::lowPower;  // at the last render, for the state-changed flag
    bool dataPathFollows_ = true;            // an image's data path states stand until the state changes
    bool fromImage_ = false;
    bool flat_ = false;
    bool faulted_ = false;
    CmisState settled_ = CmisState::lowPower;  // ready is reached at readyAt_
    double readyAt_ = 0;
    double powerUpSeconds_ = 0;
    std::uint8_t bank_ = 0, page_ = 0;
    // As built or loaded: page 10h byte 130, the state and page 11h's data path states.
    std::uint8_t powerOnOutputDisable_ = 0;
    CmisState powerOnState_ = CmisState::lowPower;
    std::array<std::uint8_t, 4> powerOnDataPath_{};
};

}  // namespace boardsim
