// The desktop's display topology from XRandR, numbered as the display-configuration topologies are:
// internal (one active output), clone (two active outputs show the same pixels: one CRTC drives several
// outputs, or two CRTCs scan out the same rectangle), extend (active outputs side by side).
#pragma once

#include <cstdint>
#include <vector>

namespace Platform::topology {

constexpr int kTopologyInternal = 0x1;
constexpr int kTopologyClone = 0x2;
constexpr int kTopologyExtend = 0x4;

constexpr int kSuccess = 0;
constexpr int kErrorNoDisplay = 1801;     // no X server could be reached
constexpr int kErrorNotSupported = 50;    // the server has no RandR

// One active CRTC: its rectangle and how many outputs it drives.
struct Crtc {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    int outputs = 0;
};

// The topology of a set of active CRTCs.
int ClassifyTopology(const std::vector<Crtc>& crtcs);

// The current topology of the X screen: kSuccess and the topology, or an error code.
int QueryTopology(int* topology);

// Where each active area goes when every output shows its own part of the desktop: the input's active
// CRTCs in order, a CRTC that drives several outputs once per output. An area keeps its place unless it
// covers the same rectangle as one placed before it; then it goes right of everything placed so far, at
// the top. Every entry of the answer drives one output.
std::vector<Crtc> PlanExtend(const std::vector<Crtc>& crtcs);

// Sets the extend topology on the X screen as PlanExtend lays it out: an output that shares a CRTC gets a
// free CRTC of its own in the same mode, a CRTC over another's rectangle moves right; the screen grows
// where needed. kSuccess (also when nothing was cloned), or an error code (kErrorNotSupported when no free
// CRTC, mode or screen size allows it).
int SetExtendTopology();

}  // namespace Platform::topology
