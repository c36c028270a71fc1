#include "src/lib/picture.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>

#include <jpeglib.h>
#include <webp/decode.h>

#include "runtime/runtime.hpp"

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

// A warning (data missing or damaged, which the decoder would fill in with
// grey) ends the decoding like an error; trace messages are dropped.
extern "C" void jpeg_warning(j_common_ptr cinfo, int level) {
  if (level < 0) jpeg_fail(cinfo);
}

// Whether this thread's decode was stopped by the cancellation of its job
// (read after the longjmp, so not a local).
thread_local bool jpeg_stopped = false;

// Called by libjpeg before each piece of input it takes in (an iMCU row, or
// the start of a scan) and before each row it gives out: a picture whose scans
// go past the limit is refused before its next scan is decoded, and a decode
// whose blocking job was cancelled stops there.
extern "C" void jpeg_progress(j_common_ptr cinfo) {
  if (blocking_cancelled()) {
    jpeg_stopped = true;
    jpeg_fail(cinfo);
  }
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) jpeg_fail(cinfo);
}

// The largest divisor libjpeg offers (8, 4, 2) that keeps the shorter side at
// least min_side pixels; 1 when none does.
unsigned jpeg_scale_denom(std::uint32_t width, std::uint32_t height, std::uint32_t min_side) {
  const std::uint32_t shorter = std::min(width, height);
  for (unsigned d : {8u, 4u, 2u})
    if (min_side > 0 && (shorter + d - 1) / d >= min_side) return d;
  return 1;
}

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t min_side) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_warning;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpeg_progress;
  // Everything that must survive a longjmp lives outside this frame's locals
  // that change after setjmp.
  static thread_local Image out;
  out = Image{};
  jpeg_stopped = false;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    out = Image{};
    // Cut short, the picture is not known to be undecodable: no answer. (One
    // refused before, for its memory say, is refused whatever the stop.)
    if (jpeg_stopped) throw_blocking_cancelled();
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  // Beyond it, coefficient buffers would need a backing store, which this
  // build of libjpeg has not: the picture is refused before they are taken.
  cinfo.mem->max_memory_to_use = kJpegMemoryCap;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  cinfo.scale_num = 1;
  cinfo.scale_denom = jpeg_scale_denom(cinfo.image_width, cinfo.image_height, min_side);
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
  return std::exchange(out, Image{});
}

std::optional<Image> decode_webp(std::span<const std::uint8_t> bytes, std::uint32_t min_side) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::nullopt;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(config.input.width), h = static_cast<std::uint32_t>(config.input.height);
  const std::uint32_t shorter = std::min(w, h);
  if (min_side > 0 && shorter > min_side) {
    // Both sides in the same ratio, rounded up so that the shorter keeps min_side.
    const auto scaled = [&](std::uint32_t side) {
      return static_cast<int>((std::uint64_t{side} * min_side + shorter - 1) / shorter);
    };
    config.options.use_scaling = 1;
    config.options.scaled_width = scaled(w);
    config.options.scaled_height = scaled(h);
  }
  config.output.colorspace = MODE_RGBA;
  if (WebPDecode(bytes.data(), bytes.size(), &config) != VP8_STATUS_OK) {
    WebPFreeDecBuffer(&config.output);
    return std::nullopt;
  }
  const WebPRGBABuffer& rgba = config.output.u.RGBA;
  Image img;
  img.width = static_cast<std::uint32_t>(config.output.width);
  img.height = static_cast<std::uint32_t>(config.output.height);
  img.rgba.resize(std::size_t{img.width} * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y)
    std::memcpy(img.rgba.data() + std::size_t{y} * img.width * 4, rgba.rgba + std::size_t{y} * rgba.stride,
                std::size_t{img.width} * 4);
  WebPFreeDecBuffer(&config.output);
  return img;
}

}  // namespace

std::optional<Image> decode_picture(std::span<const std::uint8_t> bytes, std::uint32_t min_side) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) {
    bool stopped = false;
    auto png = decode_png(bytes, [&stopped] { return stopped = stopped || blocking_cancelled(); });
    if (stopped) throw_blocking_cancelled();
    if (!png) return std::nullopt;
    return std::move(png).value();
  }
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes, min_side);
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) return decode_webp(bytes, min_side);
  return std::nullopt;
}

}  // namespace ostrel::desktop
