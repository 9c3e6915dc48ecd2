// Writes an icon file (.ico) whose images are the given PNG files, stored as PNG (as icon files allow).
//   ivra_ui_make_ico OUT.ico IN1.png [IN2.png ...]
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool ReadFile(const char* path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.ico IN.png...\n", argv[0]);
        return 2;
    }
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::vector<uint8_t>> images;
    std::vector<uint8_t> header;
    const int count = argc - 2;
    Put16(header, 0);
    Put16(header, 1);  // icon
    Put16(header, uint32_t(count));
    uint32_t offset = 6 + 16 * uint32_t(count);
    for (int i = 2; i < argc; ++i) {
        std::vector<uint8_t> png;
        if (!ReadFile(argv[i], png) || png.size() < 24 || !std::equal(kSignature, kSignature + 8, png.begin())) {
            std::fprintf(stderr, "%s: not a PNG file\n", argv[i]);
            return 1;
        }
        const uint32_t width = BigEndian32(&png[16]);
        const uint32_t height = BigEndian32(&png[20]);
        if (width == 0 || height == 0 || width > 256 || height > 256) {
            std::fprintf(stderr, "%s: icon images are 1 to 256 pixels wide and high\n", argv[i]);
            return 1;
        }
        header.push_back(uint8_t(width & 0xFF));  // 256 is written as 0
        header.push_back(uint8_t(height & 0xFF));
        header.push_back(0);  // no palette
        header.push_back(0);
        Put16(header, 1);   // planes
        Put16(header, 32);  // bits per pixel
        Put32(header, uint32_t(png.size()));
        Put32(header, offset);
        offset += uint32_t(png.size());
        images.push_back(std::move(png));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    for (const auto& png : images) out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return out ? 0 : 1;
}
