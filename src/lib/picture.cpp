#include "src/lib/picture.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <webp/decode.h>

namespace ostrel::desktop {

namespace {

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
  if (b.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

extern "C" void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

extern "C" void jpeg_quiet(j_common_ptr, int) {}

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // Everything that must survive a longjmp lives outside this frame's locals
  // that change after setjmp.
  static thread_local Image out;
  out = Image{};
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(out);
}

std::optional<Image> decode_webp(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (!px) return std::nullopt;
  Image img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
  WebPFree(px);
  return img;
}

}  // namespace

std::optional<Image> decode_picture(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) {
    auto png = decode_png(bytes);
    if (!png) return std::nullopt;
    return std::move(png).value();
  }
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes);
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) return decode_webp(bytes);
  return std::nullopt;
}

}  // namespace ostrel::desktop
