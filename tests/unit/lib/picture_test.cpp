// The account picture: the centred square of a PNG, JPEG or WebP picture,
// decoded at about the size shown, resized to 40 × 40 and masked round; the
// default drawing for anything else, and for a picture that does not decode
// whole.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <array>
#include <atomic>
#include <future>

#include "jpeg_fixture.hpp"

#include <fstream>
#include <string>

#include "runtime/runtime.hpp"
#include "src/lib/picture.hpp"
#include "src/lib/setup.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using ostrel::Image;
using namespace ostrel::desktop;

Image uniform(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> c) {
  Image img;
  img.width = w;
  img.height = h;
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) img.rgba.insert(img.rgba.end(), c.begin(), c.end());
  return img;
}

void expect_masked_uniform(const Image& img, std::array<std::uint8_t, 3> rgb) {
  ASSERT_EQ(img.width, 40u);
  ASSERT_EQ(img.height, 40u);
  auto at = [&](int x, int y, int c) { return int(img.rgba[(y * 40 + x) * 4 + c]); };
  for (int c = 0; c < 3; ++c) EXPECT_EQ(at(20, 20, c), rgb[c]);
  EXPECT_EQ(at(20, 20, 3), 255);
  EXPECT_EQ(at(0, 0, 3), 0);    // outside the round badge
  EXPECT_EQ(at(39, 39, 3), 0);
}

TEST(AvatarPicture, PngCentredSquareResizedAndMasked) {
  auto png = ostrel::encode_png(uniform(90, 30, {10, 200, 30, 255}));
  ASSERT_TRUE(png.ok());
  Image img = avatar_icon(std::span<const std::uint8_t>(*png));
  expect_masked_uniform(img, {10, 200, 30});
}

TEST(AvatarPicture, WebpRecognisedFromItsBytes) {
  Image src = uniform(50, 64, {200, 40, 90, 255});
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(src.rgba.data(), 50, 64, 50 * 4, &out);
  ASSERT_GT(n, 0u);
  std::vector<std::uint8_t> bytes(out, out + n);
  WebPFree(out);
  ASSERT_TRUE(decode_picture(bytes));
  expect_masked_uniform(avatar_icon(std::span<const std::uint8_t>(bytes)), {200, 40, 90});
}

// A figure of /proc/self/status given in kB ("VmSize:"), in bytes.
std::size_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

// Bytes of address space this process holds now (VmSize).
std::size_t address_space_now() { return status_bytes("VmSize:"); }
// The most it has held (VmPeak); a forked child starts from what it holds.
std::size_t address_space_peak() { return status_bytes("VmPeak:"); }

// The largest picture the caps admit (8192 × 8192, 256 MiB decoded) is scaled
// within a bounded memory: a child process gets the address space it holds
// plus three times the decoded picture, and must still produce the icon.
TEST(AvatarPicture, TheLargestPictureIsScaledInBoundedMemory) {
  constexpr std::uint32_t kSide = 8192;
  std::vector<std::uint8_t> png;
  {
    auto encoded = ostrel::encode_png(uniform(kSide, kSide, {10, 200, 30, 255}));
    ASSERT_TRUE(encoded.ok());
    png = std::move(*encoded);
  }
  const std::size_t decoded = std::size_t(kSide) * kSide * 4;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{address_space_now() + 3 * decoded, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    try {
      Image img = avatar_icon(std::span<const std::uint8_t>(png));
      const bool uniform_green = img.width == 40 && img.rgba[(20 * 40 + 20) * 4 + 1] == 200 &&
                                 img.rgba[(20 * 40 + 20) * 4 + 3] == 255;
      ::_exit(uniform_green ? 0 : 2);
    } catch (...) {
      ::_exit(1);  // out of memory
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: out of memory; 2: a wrong icon";
}

// A JPEG of w × h pixels of one colour, or with `noisy` of changing values
// (whose data takes room).
std::vector<std::uint8_t> uniform_jpeg(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb,
                                       bool noisy = false) {
  return host_test::encode_jpeg(w, h, [&](std::uint32_t, unsigned char* row) {
    for (std::size_t i = 0; i < std::size_t(w) * 3; ++i) row[i] = noisy ? std::uint8_t(i * 37 % 251) : rgb[i % 3];
  });
}

std::vector<std::uint8_t> uniform_lossy_webp(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> c,
                                             bool noisy = false) {
  Image src = uniform(w, h, c);
  if (noisy)
    for (std::size_t i = 0; i < src.rgba.size(); ++i)
      if (i % 4 != 3) src.rgba[i] = std::uint8_t(i * 37 % 251);
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeRGBA(src.rgba.data(), int(w), int(h), int(w) * 4, 90, &out);
  std::vector<std::uint8_t> bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

// A row of the tables below: what the picture is, and its bytes.
struct NamedPicture {
  const char* what;
  std::vector<std::uint8_t> bytes;
};

// JPEG and WebP pictures are scaled while they decode: a child process gets
// the address space it holds plus 48 MiB, far less than either picture takes
// decoded at its own size, and must still produce the icon.
TEST(AvatarPicture, JpegAndWebpDecodeAtAboutTheSizeShown) {
  const NamedPicture cases[] = {
      {"JPEG 8192 × 8192", uniform_jpeg(8192, 8192, {10, 200, 30})},
      {"WebP 4096 × 4096", uniform_lossy_webp(4096, 4096, {10, 200, 30, 255})},
  };
  for (const NamedPicture& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{address_space_now() + (48u << 20), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
      try {
        Image img = avatar_icon(std::span<const std::uint8_t>(c.bytes));
        const std::uint8_t* mid = &img.rgba[(20 * 40 + 20) * 4];
        const bool green = img.width == 40 && mid[1] > 190 && mid[0] < 30 && mid[3] == 255;
        ::_exit(green ? 0 : 2);
      } catch (...) {
        ::_exit(1);  // out of memory
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << " (1: out of memory; 2: a wrong icon)";
  }
}

// The size decoded: the smallest the decoder gives with the shorter side at
// least 40 pixels; a picture already smaller keeps its size.
TEST(AvatarPicture, TheSizeDecoded) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"JPEG 800 × 600, an eighth", uniform_jpeg(800, 600, {1, 2, 3}), 100, 75},
      {"JPEG 300 × 200, a quarter", uniform_jpeg(300, 200, {1, 2, 3}), 75, 50},
      {"JPEG 60 × 90, whole", uniform_jpeg(60, 90, {1, 2, 3}), 60, 90},
      {"JPEG of refinement scans 512 × 512, an eighth", host_test::refinement_jpeg(512), 64, 64},
      {"WebP 640 × 480", uniform_lossy_webp(640, 480, {1, 2, 3, 255}), 54, 40},
      {"WebP 30 × 30, whole", uniform_lossy_webp(30, 30, {1, 2, 3, 255}), 30, 30},
  };
  for (const Case& c : cases) {
    auto img = decode_picture(c.bytes, 40);
    ASSERT_TRUE(img) << c.what;
    EXPECT_EQ(img->width, c.width) << c.what;
    EXPECT_EQ(img->height, c.height) << c.what;
    EXPECT_EQ(img->rgba.size(), std::size_t(c.width) * c.height * 4) << c.what;
  }
}

// A picture cut short (its header whole, its data not) is not drawn grey
// where the data is missing: it gives the default drawing.
TEST(AvatarPicture, ATruncatedPictureGivesTheDefaultDrawing) {
  std::vector<std::uint8_t> jpeg = uniform_jpeg(512, 512, {200, 40, 90}, true);
  std::vector<std::uint8_t> webp = uniform_lossy_webp(512, 512, {200, 40, 90, 255}, true);
  ASSERT_GT(jpeg.size(), 1000u);
  ASSERT_GT(webp.size(), 200u);
  for (auto* bytes : {&jpeg, &webp}) {
    bytes->resize(bytes == &jpeg ? 700 : bytes->size() / 2);
    EXPECT_FALSE(decode_picture(*bytes)) << (bytes == &jpeg ? "JPEG" : "WebP");
    EXPECT_EQ(avatar_icon(std::span<const std::uint8_t>(*bytes)), avatar_icon(std::nullopt));
  }
}

TEST(AvatarPicture, UndecodableGivesTheDefaultDrawing) {
  std::vector<std::uint8_t> jpeg_head = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0};
  EXPECT_FALSE(decode_picture(jpeg_head));
  EXPECT_EQ(avatar_icon(std::span<const std::uint8_t>(jpeg_head)), avatar_icon(std::nullopt));
}

// A JPEG decodes up to kMaxJpegScans scans; one more, and it gives the
// default drawing, however little room its scans take.
TEST(AvatarPicture, AJpegOfTooManyScansGivesTheDefaultDrawing) {
  struct Case {
    int scans;
    bool decodes;
  };
  for (const Case c : {Case{2, true}, Case{kMaxJpegScans, true}, Case{kMaxJpegScans + 1, false}, Case{6'000, false}}) {
    const std::vector<std::uint8_t> bytes = host_test::many_scan_jpeg(64, c.scans);
    EXPECT_EQ(decode_picture(bytes, 40).has_value(), c.decodes) << c.scans << " scans";
    if (!c.decodes) {
      EXPECT_EQ(avatar_icon(std::span<const std::uint8_t>(bytes)), avatar_icon(std::nullopt));
    }
  }
}

// A w × h progressive JPEG of one colour, its chroma at full resolution or
// halved both ways (4:2:0, the encoder's default).
std::vector<std::uint8_t> progressive_jpeg(std::uint32_t w, std::uint32_t h, bool full_chroma) {
  const auto progressive = [full_chroma](jpeg_compress_struct& c) {
    if (full_chroma) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    jpeg_simple_progression(&c);
  };
  const auto flat = [w](std::uint32_t, unsigned char* rgb) {
    for (std::size_t i = 0; i < std::size_t(w) * 3; ++i) rgb[i] = i % 3 == 1 ? 200 : 30;
  };
  return host_test::compress_jpeg(w, h, 3, JCS_RGB, progressive, flat);
}

// A progressive JPEG holds all its coefficients while its scans come in (2
// bytes a sample at full size, whatever the size decoded): a picture whose
// coefficients pass kJpegMemoryCap is refused before they are taken. In a
// child process, whose peak address space starts from what it holds, such a
// picture gives none and the peak stays far below its coefficients; within the
// cap, progressive and baseline photos decode, and the peak stays within it.
TEST(AvatarPicture, AJpegWhoseCoefficientsPassTheCapIsRefusedBeforeTheyAreTaken) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"progressive 6000 × 4000, 4:2:0 (72 MB of coefficients)", progressive_jpeg(6000, 4000, false), true},
      {"progressive 4000 × 4000, 4:4:4 (96 MB)", progressive_jpeg(4000, 4000, true), true},
      {"progressive 4400 × 4400, 4:4:4 (116 MB)", progressive_jpeg(4400, 4400, true), false},
      {"baseline 8192 × 8192, 4:2:0 (none held)", uniform_jpeg(8192, 8192, {30, 200, 30}), true},
  };
  constexpr std::size_t kRoom = 16u << 20;  // the decoder's own tables, the decoded picture
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::size_t before = address_space_now();
      const bool decoded = decode_picture(c.bytes, 40).has_value();
      const std::size_t grown = address_space_peak() - before;
      if (decoded != c.decodes) ::_exit(1);
      ::_exit(grown <= (c.decodes ? kJpegMemoryCap + kRoom : kRoom) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << (c.decodes ? " (1: refused" : " (1: decoded")
                                      << "; 2: its peak address space passed the bound)";
  }
}

// Runs `decode` on the pool, as the account lines decode a picture.
ostrel::Task<void> avatar_on_pool(boost::asio::thread_pool& pool, std::function<void()> decode) {
  co_await ostrel::run_blocking(pool, std::move(decode));
}

// The largest picture the pixel cap admits, made of 6,000 empty scans (0.7
// MB, minutes of decoding were they all decoded): the decode gives up early
// (its coefficients alone pass kJpegMemoryCap), so that a quit during it,
// whose stop of the runtime waits at most 30 s for the tasks still running,
// finds the decode's task ended.
TEST(AvatarPicture, AManyScanJpegDecodingEndsWithinTheStopOfTheRuntime) {
  const std::vector<std::uint8_t> bytes = host_test::many_scan_jpeg(8192, 6'000);
  ASSERT_LT(bytes.size(), std::size_t{1} << 20);
  std::promise<void> began;
  std::atomic<bool> placeholder{false};
  ostrel::Runtime runtime(1, 1);
  std::function<void()> decode = [&] {
    began.set_value();
    placeholder = avatar_icon(std::span<const std::uint8_t>(bytes)) == avatar_icon(std::nullopt);
  };
  auto task = runtime.spawn(avatar_on_pool(runtime.blocking(), std::move(decode)));
  began.get_future().wait();
  runtime.stop();
  EXPECT_TRUE(task.finished()) << "the decode outlived the stop of the runtime";
  EXPECT_TRUE(placeholder.load());
}

// A side × side PNG of 16-bit samples, every row Paeth-filtered zeros: next
// to nothing to read, and the costliest rows to unfilter and convert.
std::vector<std::uint8_t> slow_png(std::uint32_t side) {
  std::vector<std::uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, side, side, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_PAETH);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t(side) * 8, 0);
  for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// A picture whose decode is long (refinement scans over the whole band, rows
// that are costly to unfilter and convert) is still being decoded on the pool
// when the runtime stops: the decode gives up where it is and ends with the
// abort, so that the stop finds its task ended, aborted, with no icon drawn.
TEST(AvatarPicture, ADecodeInProgressEndsWithTheStopOfTheRuntime) {
  const NamedPicture cases[] = {
      {"JPEG of refinement scans", host_test::refinement_jpeg(4096)},
      {"PNG of 16-bit Paeth rows", slow_png(4096)},
  };
  enum class Outcome { running, drawn, cancelled, failed };
  for (const NamedPicture& c : cases) {
    std::atomic<Outcome> outcome{Outcome::running};
    std::promise<void> began;
    ostrel::Runtime runtime(1, 1);
    std::function<void()> decode = [&] {
      began.set_value();
      try {
        (void)avatar_icon(std::span<const std::uint8_t>(c.bytes));
        outcome = Outcome::drawn;
      } catch (const boost::system::system_error& e) {
        outcome = e.code() == boost::asio::error::operation_aborted ? Outcome::cancelled : Outcome::failed;
        throw;
      }
    };
    auto task = runtime.spawn(avatar_on_pool(runtime.blocking(), std::move(decode)));
    began.get_future().wait();
    runtime.stop();
    EXPECT_TRUE(task.finished()) << c.what << ": the decode outlived the stop of the runtime";
    EXPECT_TRUE(task.aborted()) << c.what;
    EXPECT_EQ(static_cast<int>(outcome.load()), static_cast<int>(Outcome::cancelled))
        << c.what << " (1: drawn; 3: failed otherwise)";
  }
}

}  // namespace
