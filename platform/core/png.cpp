#include <png.h>

#include <cstring>

#include "platform/image.hpp"

namespace ostrel {

Result<Image> decode_png(std::span<const std::uint8_t> png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    return Error(std::string("image PNG illisible : ") + img.message);
  }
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
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error(std::string("encodage PNG impossible : ") + img.message);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error(std::string("encodage PNG impossible : ") + img.message);
  }
  out.resize(size);
  return out;
}

}  // namespace ostrel
