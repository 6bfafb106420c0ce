/*
 * Paints the engine's node trees into an RGB buffer and converts such buffers to and from PNG.
 * CaptureScreen sizes a black picture, then Draw walks the scene root and the persistent root and
 * hands each rectangle to FillRect, so persistent nodes end up on top. EncodePng and WritePng
 * share EncodeInto, which drives libpng with callbacks that append to a byte vector and report
 * errors by a long jump. ReadPng uses libpng's simplified API instead and needs none of those
 * callbacks.
 */
#include "platform/engine/capture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/engine/engine.h"

namespace kv {

std::vector<uint8_t> RgbImage::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
  // Three bytes a pixel, rows packed without padding: in a picture 4 wide, pixel (1, 2) starts at
  // byte (2 * 4 + 1) * 3 = 27.
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

namespace {

// Clamps before scaling, so a colour channel above 1 saturates at 255 instead of wrapping.
uint8_t ToByte(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

void FillRect(RgbImage& img, float x0, float y0, float x1, float y1, const Color& c) {
  // Rounds outward, so a pixel that is only partly covered is painted in full: x from 1.2 to 3.1
  // paints columns 1, 2 and 3. The clamping to the picture also keeps the row pointers below
  // within the buffer.
  int ix0 = std::max(0, static_cast<int>(std::floor(x0)));
  int iy0 = std::max(0, static_cast<int>(std::floor(y0)));
  int ix1 = std::min(img.width, static_cast<int>(std::ceil(x1)));
  int iy1 = std::min(img.height, static_cast<int>(std::ceil(y1)));
  float a = std::clamp(c.a, 0.0f, 1.0f);
  if (a <= 0 || ix0 >= ix1 || iy0 >= iy1) return;
  const float src[3] = {c.r, c.g, c.b};
  for (int y = iy0; y < iy1; ++y) {
    uint8_t* row = img.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(img.width) * 3;
    for (int x = ix0; x < ix1; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 3;
      for (int k = 0; k < 3; ++k) {
        float dst = static_cast<float>(p[k]) / 255.0f;
        // Source-over blend: white at alpha 0.5 on black gives 0.5, stored as 128.
        p[k] = ToByte(src[k] * a + dst * (1 - a));
      }
    }
  }
}

void Draw(const Node& n, RgbImage& img, float scale, float origin_x, float origin_y) {
  // Returning here skips the children too, so a hidden node hides its whole subtree.
  if (!n.visible() || n.IsDestroyed()) return;
  const ImageView* image = n.Get<ImageView>();
  const TextureView* raw = n.Get<TextureView>();
  bool has_image = image && image->enabled;
  bool has_raw = raw && raw->enabled;
  if (has_image || has_raw) {
    Vec3 p = n.position();
    Vec3 s = n.world_scale();
    float w = std::fabs(n.size().x * s.x), h = std::fabs(n.size().y * s.y);
    // Only quarter turns are honoured: within one degree of 90 or 270 the sides trade places, and
    // at other angles the rectangle is drawn unrotated.
    if (std::fabs(std::fmod(std::fabs(n.rotation_z()), 180.0f) - 90.0f) < 1.0f) std::swap(w, h);
    float left = (origin_x + p.x - w / 2) * scale;
    float right = (origin_x + p.x + w / 2) * scale;
    // The position is the rectangle's centre, and y flips because rows count downward. On a screen
    // 720 high at scale 1, a node at y 100 with height 40 spans rows 600 to 640.
    float top = (origin_y - p.y - h / 2) * scale;
    float bottom = (origin_y - p.y + h / 2) * scale;
    if (has_image) {
      // A rectangle from 10 to 110 with fill 0.25 is painted up to 35.
      float filled = left + (right - left) * image->fill();
      FillRect(img, left, top, filled, bottom, image->color);
    } else {
      FillRect(img, left, top, right, bottom, raw->color);
    }
  }
  for (size_t i = 0; i < n.ChildCount(); ++i) Draw(*n.Child(i), img, scale, origin_x, origin_y);
}

}  // namespace

RgbImage CaptureScreen(Engine& engine, float scale) {
  // Written as a negation so that NaN also falls back to full size, along with zero, negative and
  // infinite scales.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0f;
  RgbImage img;
  // At least one pixel a side, so that a tiny scale still yields a picture the encoder accepts.
  img.width = std::max(1, static_cast<int>(std::lround(static_cast<float>(engine.screen_width()) * scale)));
  img.height = std::max(1, static_cast<int>(std::lround(static_cast<float>(engine.screen_height()) * scale)));
  img.rgb.assign(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3, 0);
  // Scenes put the screen's bottom-left corner at the origin, y up; the picture runs from the top.
  float origin_x = 0, origin_y = static_cast<float>(engine.screen_height());
  Draw(engine.Root(), img, scale, origin_x, origin_y);
  Draw(engine.PersistentRoot(), img, scale, origin_x, origin_y);
  return img;
}

namespace {

// The encoder computes row pointers from width and height alone, so the buffer length must match
// them exactly.
bool ValidImage(const RgbImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.rgb.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
}

// Frees the libpng structs on each way out of EncodeInto, including the early returns when one of
// them was not created.
struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// libpng requires that an error handler does not return, hence the jump back to the setjmp in
// EncodeInto. The message is stored first, in the string that was passed as the error pointer.
void PngError(png_structp png, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  if (err) *err = msg ? msg : "png error";
  png_longjmp(png, 1);
}

// Ignores warnings, so they neither stop the encoding nor reach the caller.
void PngWarning(png_structp, png_const_charp) {}

void AppendBytes(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}

void NoFlush(png_structp) {}

// Encodes into out; false with err set on failure. No C++ object with a destructor is
// created between setjmp and the calls that may jump back to it.
bool EncodeInto(const RgbImage& image, std::vector<uint8_t>& out, std::string& err) {
  PngWriter w;
  // The row table is built before setjmp, so a jump back does not skip its destructor.
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(image.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3);
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, PngError, PngWarning);
  if (!w.png) {
    err = "cannot create png writer";
    return false;
  }
  w.info = png_create_info_struct(w.png);
  if (!w.info) {
    err = "cannot create png info";
    return false;
  }
  // Reached a second time, with a nonzero result, when a libpng call below fails; err then already
  // holds the reason.
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &out, AppendBytes, NoFlush);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows.data());
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(const RgbImage& image) {
  std::vector<uint8_t> out;
  std::string err;
  // Bytes appended before a failure are dropped, so the caller gets a complete PNG or nothing.
  if (!ValidImage(image) || !EncodeInto(image, out, err)) return {};
  return out;
}

bool WritePng(const RgbImage& image, const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!ValidImage(image)) return fail("empty or inconsistent picture");
  std::vector<uint8_t> bytes;
  std::string err;
  // Encoding finishes before the file is opened, so a failed encoding leaves an existing file at
  // path untouched.
  if (!EncodeInto(image, bytes, err)) return fail("png encoding failed: " + err);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return fail("cannot open " + path + " for writing");
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return fail("cannot write " + path);
  // Flushing here brings out errors in buffered data while they can still be reported; the result
  // of the closing fclose is not looked at.
  if (std::fflush(f.get()) != 0) return fail("cannot write " + path);
  return true;
}

bool ReadPng(const std::string& path, RgbImage& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  png_image img;
  // libpng's simplified API expects a zeroed struct with the version set before the first call.
  std::fill(reinterpret_cast<char*>(&img), reinterpret_cast<char*>(&img) + sizeof(img), 0);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return fail("cannot read " + path + ": " + img.message);
  // Set after the header is read, which fills in the file's own format; this asks for conversion
  // to 3 bytes a pixel.
  img.format = PNG_FORMAT_RGB;
  // The limit bounds the allocation below: 16384 by 16384 at 3 bytes is about 805 million bytes.
  if (img.width == 0 || img.height == 0 || img.width > 16384 || img.height > 16384) {
    png_image_free(&img);
    return fail("unsupported picture size in " + path);
  }
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) {
    // Copies the message before the image is released.
    std::string why = img.message;
    png_image_free(&img);
    return fail("cannot decode " + path + ": " + why);
  }
  // out is assigned only after a full decode, so it keeps its old content on failure.
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgb = std::move(buf);
  return true;
}

}  // namespace kv
