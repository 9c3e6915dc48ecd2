#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"

#include <algorithm>
#include <limits>

Ivra_BitRateSteps::Ivra_BitRateSteps() { SetMaxBitRate(0); }

Ivra_BitRateSteps::~Ivra_BitRateSteps() = default;

void Ivra_BitRateSteps::SetMaxBitRate(int64_t maximum) {
    const int32_t m = static_cast<int32_t>(std::min<int64_t>(maximum, std::numeric_limits<int32_t>::max()));
    std::vector<int32_t> steps;
    if (m > 0) {
        const double md = m;
        steps = {m, static_cast<int32_t>(md * 0.75), static_cast<int32_t>(md * 0.5), static_cast<int32_t>(md * 0.25)};
        if (m >= 20000000) steps.push_back(static_cast<int32_t>(md * 0.15));
        if (m >= 30000000) steps.push_back(static_cast<int32_t>(md * 0.1));
    } else {
        steps = {-1, 5000000, 2500000, 1000000};
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_maximum = m;
    m_steps = std::move(steps);
    m_currentStep = 0;
}

void Ivra_BitRateSteps::Reset(int /*unused*/) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_currentStep = 0;
    m_stepUpCount = 0;
    m_stepDownCount = 0;
}

int32_t Ivra_BitRateSteps::GetBitRate() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_currentStep < m_steps.size() ? m_steps[m_currentStep] : -1;
}

uint64_t Ivra_BitRateSteps::GetCurrentStepIndex() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_currentStep;
}

uint64_t Ivra_BitRateSteps::GetStepCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_steps.size();
}

bool Ivra_BitRateSteps::IsAtLowestStep() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_currentStep + 1 >= m_steps.size();
}

bool Ivra_BitRateSteps::IsAtHighestStep() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_currentStep == 0;
}

void Ivra_BitRateSteps::StepDown() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_currentStep + 1 < m_steps.size()) {
        ++m_currentStep;
        ++m_stepDownCount;
    }
}

void Ivra_BitRateSteps::StepDownBy(const uint64_t& steps) {
    std::lock_guard<std::mutex> guard(m_lock);
    const uint64_t below = m_steps.empty() ? 0 : m_steps.size() - 1 - m_currentStep;
    const uint64_t n = std::min(steps, below);
    m_currentStep += n;
    m_stepDownCount += n;
}

void Ivra_BitRateSteps::StepUp() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_currentStep > 0) {
        --m_currentStep;
        ++m_stepUpCount;
    }
}

int32_t Ivra_BitRateSteps::GetMaxBitRate() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_maximum;
}

uint64_t Ivra_BitRateSteps::GetStepUpCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stepUpCount;
}

uint64_t Ivra_BitRateSteps::GetStepDownCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stepDownCount;
}

std::vector<int32_t> Ivra_BitRateSteps::GetSteps() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_steps;
}

