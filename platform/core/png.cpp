/*
 * Converts between PNG bytes and 8-bit RGBA images with libpng's simplified API. Decoding reads
 * the header first, sizes the pixel buffer from it, then fills that buffer; encoding runs libpng
 * twice, to measure and then to write. Failures come back as an Error, with libpng's message where
 * it gave one.
 */
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/image.hpp"

namespace ostrel {

namespace {

// The bytes as a stream whose next read fails once `stopped` says so.
struct StoppableBytes {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  const std::function<bool()>* stopped = nullptr;
};

ssize_t read_stoppable(void* cookie, char* buf, std::size_t size) {
  auto* s = static_cast<StoppableBytes*>(cookie);
  // The -1 makes the stdio read fail, so libpng gives up and decode_png returns an Error.
  if ((*s->stopped)()) return -1;
  // `at` never passes the end, so the subtraction cannot wrap; once all is read, n is 0, which
  // stdio takes as end of file.
  const std::size_t n = std::min(size, s->bytes.size() - s->at);
  std::memcpy(buf, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

Result<Image> decode_png(std::span<const std::uint8_t> png, const std::function<bool()>& stopped) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // Read from memory at once, or, to be stopped, through a stream libpng
  // reads a few kilobytes at a time (which inflate to a thousand times as
  // many bytes at most).
  StoppableBytes source{png, 0, &stopped};
  // Declared after `source` so that it is closed first, while the cookie still exists.
  std::unique_ptr<FILE, int (*)(FILE*)> stream(nullptr, std::fclose);
  if (stopped) {
    stream.reset(::fopencookie(&source, "r", cookie_io_functions_t{read_stoppable, nullptr, nullptr, nullptr}));
    if (!stream) return Error("image PNG illisible : flux impossible");
  }
  if (!(stream ? png_image_begin_read_from_stdio(&img, stream.get())
               : png_image_begin_read_from_memory(&img, png.data(), png.size()))) {
    return Error(std::string("image PNG illisible : ") + img.message);
  }
  // Set after the header read, which fills in the file's own format; PNG_IMAGE_SIZE depends on it
  // (3x2 pixels give 24 bytes).
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Error("image PNG illisible : " + msg);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
  // The zero tests are needed because an empty buffer matches a 0x0 image.
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4 || image.width == 0 || image.height == 0) {
    return Error("image RGBA de taille incohérente");
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only computes the size.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error(std::string("encodage PNG impossible : ") + img.message);
  }
  std::vector<std::uint8_t> out(size);
  // `size` goes in as the capacity and comes back as the bytes written.
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error(std::string("encodage PNG impossible : ") + img.message);
  }
  out.resize(size);
  return out;
}

}  // namespace ostrel
