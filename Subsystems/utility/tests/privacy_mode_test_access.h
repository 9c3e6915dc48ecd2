// Tests look into a privacy mode (its threads, its table of windows, its failures) and stand in for some
// of its neighbours.
#pragma once

#include "Subsystems/utility/Ivra_PrivacyMode.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace Ivra::Utility {

struct PrivacyModeTestAccess {
    using State = IvraPrivacyMode::State;
    static State GetState(const IvraPrivacyMode& mode) { return mode.GetState(); }
    static bool WaitForState(const IvraPrivacyMode& mode, const std::function<bool(const State&)>& predicate,
                             uint32_t timeoutMs) {
        return mode.WaitForState(predicate, timeoutMs);
    }
    static uint32_t WindowOfDesktop(const IvraPrivacyMode& mode, const std::wstring& desktop) {
        return mode.WindowOfDesktop(desktop);
    }
    static uint32_t BackoffDelayMs(int failures) { return IvraPrivacyMode::BackoffDelayMs(failures); }
};

// The real neighbours, except where a test gives an answer of its own; the answers may change while the
// privacy mode runs. Counts the questions it gets.
class ScriptedPrivacyModeNeighbours : public SystemPrivacyModeNeighbours {
public:
    struct Answers {
        std::function<bool()> isUserSystem;
        std::function<std::wstring()> consoleUserSid;
        std::function<long(const std::wstring& keyUnderUsers, const std::wstring& valueName, uint32_t value)>
            setDWORDRegValue;
        std::function<bool()> isCompositionEnabled;
        std::function<std::wstring()> inputDesktopName;
    };
    void Set(Answers answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers = std::move(answers);
    }
    int Questions() const { return m_questions.load(); }

    bool IsUserSystem() override {
        auto f = Take(&Answers::isUserSystem);
        return f ? f() : SystemPrivacyModeNeighbours::IsUserSystem();
    }
    std::wstring ConsoleUserSid() override {
        auto f = Take(&Answers::consoleUserSid);
        return f ? f() : SystemPrivacyModeNeighbours::ConsoleUserSid();
    }
    long SetDWORDRegValue(const std::wstring& key, const std::wstring& name, uint32_t value) override {
        auto f = Take(&Answers::setDWORDRegValue);
        return f ? f(key, name, value) : SystemPrivacyModeNeighbours::SetDWORDRegValue(key, name, value);
    }
    bool IsCompositionEnabled() override {
        auto f = Take(&Answers::isCompositionEnabled);
        return f ? f() : SystemPrivacyModeNeighbours::IsCompositionEnabled();
    }
    std::wstring InputDesktopName() override {
        auto f = Take(&Answers::inputDesktopName);
        return f ? f() : SystemPrivacyModeNeighbours::InputDesktopName();
    }

private:
    template <typename F>
    F Take(F Answers::*member) {
        ++m_questions;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers.*member;
    }
    std::mutex m_mutex;
    Answers m_answers;
    std::atomic<int> m_questions{0};
};

}  // namespace Ivra::Utility
