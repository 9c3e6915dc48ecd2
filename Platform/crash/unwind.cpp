// Unwinds and symbolises the stack of a record after the fact, from its registers, its stack copy and
// the program files its memory map names: with libdw where the build has it, else from the instruction
// pointer and the return addresses found on the stack copy.
#include "Platform/crash/crash.h"
#include "Platform/crash/record_format.h"
#include "Platform/paths/paths.h"

#include <cstring>
#include <cxxabi.h>
#include <sstream>

#if defined(IVRA_HAVE_LIBDW)
#include <elfutils/libdwfl.h>
#endif

namespace Platform::crash {

namespace {

struct Mapping {
    uint64_t start = 0, end = 0, offset = 0;
    bool executable = false;
    std::string path;
};

std::vector<Mapping> ParseMaps(const std::string& maps) {
    std::vector<Mapping> out;
    std::istringstream in(maps);
    for (std::string line; std::getline(in, line);) {
        Mapping m;
        char perms[8] = {};
        unsigned long long s = 0, e = 0, off = 0, inode = 0;
        int pathAt = 0;
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &s, &e, perms, &off, &inode, &pathAt) < 5) continue;
        m.start = s;
        m.end = e;
        m.offset = off;
        m.executable = perms[2] == 'x';
        if (pathAt > 0 && size_t(pathAt) <= line.size()) m.path = line.substr(size_t(pathAt));
        out.push_back(m);
    }
    return out;
}

const Mapping* MappingOf(const std::vector<Mapping>& maps, uint64_t address) {
    for (const Mapping& m : maps)
        if (address >= m.start && address < m.end) return &m;
    return nullptr;
}

// The load address of a file: the start of its mapping at file offset 0.
uint64_t LoadBase(const std::vector<Mapping>& maps, const std::string& path) {
    for (const Mapping& m : maps)
        if (m.path == path && m.offset == 0) return m.start;
    return 0;
}

std::string Demangle(const char* name) {
    if (!name) return {};
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    free(d);
    return out;
}

void FillModule(const std::vector<Mapping>& maps, Frame& f) {
    if (const Mapping* m = MappingOf(maps, f.address)) {
        f.module = m->path;
        const uint64_t base = m->path.empty() ? m->start : LoadBase(maps, m->path);
        f.moduleOffset = f.address - (base ? base : m->start);
    }
}

// Without an unwinder: the instruction pointer, then every stack word that points into executable code
// of a file (return addresses and some stale values; better than nothing).
std::vector<Frame> ScanFrames(const ParsedRecord& r, const std::vector<Mapping>& maps) {
    std::vector<Frame> frames;
    auto frameAt = [](uint64_t address) {
        Frame f;
        f.address = address;
        return f;
    };
    if (r.haveRegisters) frames.push_back(frameAt(r.registers[kRegisterCount - 1]));
    for (size_t at = 0; at + 8 <= r.stack.size() && frames.size() < 64; at += 8) {
        uint64_t word = 0;
        memcpy(&word, r.stack.data() + at, 8);
        const Mapping* m = MappingOf(maps, word);
        if (m && m->executable && !m->path.empty() && m->path[0] == '/') frames.push_back(frameAt(word));
    }
    for (Frame& f : frames) FillModule(maps, f);
    return frames;
}

#if defined(IVRA_HAVE_LIBDW) && defined(__x86_64__)
struct UnwindState {
    const ParsedRecord* record = nullptr;
    bool threadGiven = false;
    std::vector<uint64_t> pcs;
    std::vector<bool> activations;
};

pid_t NextThread(Dwfl*, void* arg, void** threadArg) {
    auto* s = static_cast<UnwindState*>(arg);
    if (s->threadGiven) return 0;
    s->threadGiven = true;
    *threadArg = arg;
    return s->record->tid ? s->record->tid : 1;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
    const ParsedRecord* r = static_cast<UnwindState*>(arg)->record;
    if (address < r->stackStart || address + sizeof(Dwarf_Word) > r->stackStart + r->stack.size()) return false;
    memcpy(result, r->stack.data() + (address - r->stackStart), sizeof(Dwarf_Word));
    return true;
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* arg) {
    const ParsedRecord* r = static_cast<UnwindState*>(arg)->record;
    Dwarf_Word regs[kRegisterCount];
    for (int i = 0; i < kRegisterCount; ++i) regs[i] = r->registers[i];
    return dwfl_thread_state_registers(thread, 0, kRegisterCount, regs);
}

int OnFrame(Dwfl_Frame* frame, void* arg) {
    auto* s = static_cast<UnwindState*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
    s->pcs.push_back(pc);
    s->activations.push_back(activation);
    return s->pcs.size() >= 128 ? DWARF_CB_ABORT : DWARF_CB_OK;
}

std::vector<Frame> DwflFrames(const ParsedRecord& r, const std::vector<Mapping>& maps) {
    static char* debugPath = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo, nullptr, &debugPath};
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (!dwfl) return {};
    dwfl_report_begin(dwfl);
    std::vector<std::string> reported;
    for (const Mapping& m : maps) {
        if (m.offset != 0 || m.path.empty() || m.path[0] != '/') continue;
        bool seen = false;
        for (const std::string& p : reported) seen = seen || p == m.path;
        if (seen) continue;
        reported.push_back(m.path);
        dwfl_report_elf(dwfl, m.path.c_str(), m.path.c_str(), -1, m.start, false);
    }
    dwfl_report_end(dwfl, nullptr, nullptr);

    std::vector<Frame> frames;
    UnwindState state;
    state.record = &r;
    static const Dwfl_Thread_Callbacks threadCallbacks = {NextThread, nullptr, MemoryRead, SetInitialRegisters,
                                                          nullptr, nullptr};
    if (dwfl_attach_state(dwfl, nullptr, r.pid ? r.pid : 1, &threadCallbacks, &state))
        dwfl_getthread_frames(dwfl, r.tid ? r.tid : 1, OnFrame, &state);
    if (state.pcs.empty()) state.pcs.push_back(r.registers[kRegisterCount - 1]), state.activations.push_back(true);
    for (size_t i = 0; i < state.pcs.size(); ++i) {
        Frame f;
        f.address = state.pcs[i];
        // A return address points behind the call: look up the call itself.
        const Dwarf_Addr lookup = state.activations[i] ? f.address : f.address - 1;
        FillModule(maps, f);
        if (Dwfl_Module* mod = dwfl_addrmodule(dwfl, lookup)) {
            f.function = Demangle(dwfl_module_addrname(mod, lookup));
            if (Dwfl_Line* line = dwfl_module_getsrc(mod, lookup)) {
                int lineNo = 0;
                if (const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr)) {
                    f.file = file;
                    f.line = lineNo;
                }
            }
        }
        frames.push_back(f);
    }
    dwfl_end(dwfl);
    return frames;
}
#endif

}  // namespace

std::vector<Frame> UnwindRecord(const ParsedRecord& record) {
    const std::vector<Mapping> maps = ParseMaps(record.maps);
    if (!record.haveRegisters) return {};
#if defined(IVRA_HAVE_LIBDW) && defined(__x86_64__)
    std::vector<Frame> frames = DwflFrames(record, maps);
    if (frames.size() > 1) return frames;
#endif
    return ScanFrames(record, maps);
}

std::vector<Frame> FramesOfRecord(const std::string& recordPath) {
    std::string bytes;
    paths::ReadWholeFile(recordPath, &bytes);
    ParsedRecord r;
    if (!ParseRecord(bytes, &r)) return {};
    return UnwindRecord(r);
}

}  // namespace Platform::crash
