#include "Subsystems/sessions/delegate/Ivra_CursorPng.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace {

constexpr int32_t kMaxEncodedSide = 8192;

void PngError(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void PngWarning(png_structp, png_const_charp) {}

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void FlushNothing(png_structp) {}

struct ReadSource {
    const uint8_t* bytes;
    size_t length;
    size_t offset;
};
void ReadBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    if (length > src->length - src->offset) png_error(png, "truncated");
    std::memcpy(data, src->bytes + src->offset, length);
    src->offset += length;
}

}  // namespace

std::vector<uint8_t> Ivra_EncodePng(const uint8_t* bgra, int32_t width, int32_t height, size_t stride, bool withAlpha) {
    if (!bgra || width <= 0 || height <= 0 || width > kMaxEncodedSide || height > kMaxEncodedSide) return {};
    if (stride < size_t(width) * 4) return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!png) return {};
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> out;
    std::vector<uint8_t> row(size_t(width) * 4);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return {};
    }
    png_set_write_fn(png, &out, AppendBytes, FlushNothing);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 withAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t channels = withAlpha ? 4 : 3;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = bgra + size_t(y) * stride;
        uint8_t* o = row.data();
        for (int32_t x = 0; x < width; ++x, in += 4, o += channels) {
            o[0] = in[2];
            o[1] = in[1];
            o[2] = in[0];
            if (withAlpha) o[3] = in[3];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<uint8_t> Ivra_EncodeCursorPng(const Ivra::Video::CursorImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.width > kMaxEncodedSide || image.height > kMaxEncodedSide) return {};
    if (image.bgra.size() < size_t(image.width) * size_t(image.height) * 4) return {};
    return Ivra_EncodePng(image.bgra.data(), image.width, image.height, size_t(image.width) * 4, true);
}

bool Ivra_DecodePng(const uint8_t* bytes, size_t length, int32_t maxSide, Ivra_Bitmap& result) {
    result = Ivra_Bitmap();
    if (!bytes || length < 8 || png_sig_cmp(bytes, 0, 8) != 0) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    ReadSource src{bytes, length, 0};
    Ivra_Bitmap out;
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, ReadBytes);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (w == 0 || h == 0 || w > png_uint_32(maxSide) || h > png_uint_32(maxSide)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Whatever the stored form: 8-bit B, G, R, A.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row size");
    out.width = int32_t(w);
    out.height = int32_t(h);
    out.bgra.resize(size_t(w) * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.bgra.data() + size_t(y) * w * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    result = std::move(out);
    return true;
}
