// The descending ladder of bit rates between which the sessions move the video stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class Ivra_BitRateSteps {
public:
    Ivra_BitRateSteps();
    virtual ~Ivra_BitRateSteps();

    // Rebuilds the steps from the maximum (bits per second) and goes to the top step; the counters stay.
    // A maximum beyond the 32-bit range is clamped to it; 0 or less gives the fallback ladder whose top
    // step, -1, means "encoder default".
    void SetMaxBitRate(int64_t maximum);
    // Top step, both counters 0. The argument is not used.
    void Reset(int unused = 0);

    int32_t GetBitRate() const;
    uint64_t GetCurrentStepIndex() const;
    uint64_t GetStepCount() const;
    bool IsAtLowestStep() const;
    bool IsAtHighestStep() const;
    void StepDown();
    void StepDownBy(const uint64_t& steps);
    void StepUp();

    // For the statistics: the maximum the ladder was built from and the steps taken since the last reset.
    int32_t GetMaxBitRate() const;
    uint64_t GetStepUpCount() const;
    uint64_t GetStepDownCount() const;
    std::vector<int32_t> GetSteps() const;

private:
    // Shared by the listener, the session threads and the interface: every member is read and written
    // under this lock, and SetMaxBitRate replaces the steps as a whole under it.
    mutable std::mutex m_lock;
    std::vector<int32_t> m_steps;
    int32_t m_maximum = 0;
    uint64_t m_currentStep = 0;
    uint64_t m_stepUpCount = 0;
    uint64_t m_stepDownCount = 0;
};
