#include "rankcard/rankcard.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "common/metrics.hpp"
#include "common/worker_pool.hpp"
#include "rankcard/cairo_ptr.hpp"
#include "rankcard/internal.hpp"
#include "rankcard/text.hpp"

namespace rankcard {
namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 300;
constexpr int kAvatarSize = 150;

void SetColour(cairo_t* cr, int r, int g, int b) {
  cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0);
}

// A closed sub-path from (x + r, y) clockwise round the rectangle with quarter-circle corners.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_move_to(cr, x + r, y);
  cairo_line_to(cr, x + w - r, y);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_line_to(cr, x + w, y + h - r);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_line_to(cr, x + r, y + h);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_line_to(cr, x, y + r);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The scaled avatar as a cairo surface; both sides store premultiplied pixels.
SurfacePtr ToSurface(const Image& img) {
  SurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return s;
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  const uint8_t* p = img.pix.data();
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < img.width; ++x, p += 4) {
      row[x] = (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

const common::metrics::Histogram& FetchTime() {
  static const common::metrics::Histogram h = common::metrics::GetHistogram(
      "kovra_rankcard_avatar_fetch_seconds", "Time to fetch and decode an avatar for a rank card");
  return h;
}

// `download` is the avatar's download; `fetch_seconds` how long it took.
void DrawAvatar(cairo_t* cr, const common::Context& ctx, const common::Result<Download>& download,
                double fetch_seconds) {
  if (!download.ok()) {
    FetchTime().Observe(fetch_seconds);
    return;  // the circle keeps the background; nobody needs to know why
  }
  const auto decode_started = std::chrono::steady_clock::now();
  common::Result<Image> picture = decodeDownload(ctx, *download);
  FetchTime().Observe(
      fetch_seconds +
      std::chrono::duration<double>(std::chrono::steady_clock::now() - decode_started).count());
  if (!picture.ok()) return;
  const Image scaled = resizeImage(*picture, kAvatarSize, kAvatarSize);
  SurfacePtr surface = ToSurface(scaled);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_save(cr);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 105, 105, 75, 0, 2 * M_PI);
  cairo_close_path(cr);
  cairo_clip(cr);
  cairo_set_source_surface(cr, surface.get(), 30, 30);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
}

common::Result<std::string> Draw(const common::Context& ctx, const Data& data,
                                 const common::Result<Download>& avatar, double fetch_seconds);

// Cards are decoded, drawn and encoded on these few threads only. Each card needs a few
// megabytes of buffers, and glibc's malloc keeps what a thread's arena once held: drawn on every
// handler thread, cards would leave that much behind in one arena per thread, for good.
constexpr std::size_t kCardThreads = 2;

common::WorkerPool& CardThreads() {
  // Deliberately never destroyed: a handler may still wait for a card while the process ends.
  static common::WorkerPool* pool = new common::WorkerPool(kCardThreads);
  return *pool;
}

// Runs Draw on a card thread and waits for it; an exception comes back to the caller.
common::Result<std::string> DrawOnCardThread(const common::Context& ctx, const Data& data,
                                             const common::Result<Download>& avatar,
                                             double fetch_seconds) {
  auto done = std::make_shared<std::promise<common::Result<std::string>>>();
  std::future<common::Result<std::string>> result = done->get_future();
  const bool posted = CardThreads().Post([&, done] {
    try {
      done->set_value(Draw(ctx, data, avatar, fetch_seconds));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!posted) return Draw(ctx, data, avatar, fetch_seconds);
  return result.get();
}

}  // namespace

double clamp01(double v) {
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

std::string statsText(int64_t level, int64_t xp, double percent) {
  return fmt::format("Level - {} | XP - {} | {}%", level, xp, std::llround(percent * 100));
}

common::Result<std::string> RenderPNG(const common::Context& ctx, const Data& data) {
  // The download waits on the network and stays on the caller's thread, so that a slow CDN holds
  // up no other card.
  const auto started = std::chrono::steady_clock::now();
  const common::Result<Download> avatar = downloadImage(ctx, data.Avatar);
  const double fetch_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return DrawOnCardThread(ctx, data, avatar, fetch_seconds);
}

namespace {

// The drawing state every card starts from, the dark background and the white band with its
// slanted left edge.
void DrawBackground(cairo_t* cr) {
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 1);

  SetColour(cr, 0x14, 0x14, 0x14);
  cairo_paint(cr);

  SetColour(cr, 0xFF, 0xFF, 0xFF);
  cairo_new_sub_path(cr);
  cairo_move_to(cr, 600, 0);
  cairo_line_to(cr, 750, 300);
  cairo_line_to(cr, 900, 300);
  cairo_line_to(cr, 900, 0);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Progress track, then the fill over it; `percent` is clamped already.
void DrawProgress(cairo_t* cr, double percent) {
  SetColour(cr, 0xFF, 0xFF, 0xFF);
  RoundedRect(cr, 30, 220, 650, 40, 20);
  cairo_fill(cr);
  const double fill_w = 650 * percent;
  if (fill_w > 0) {
    SetColour(cr, 0x28, 0x28, 0x28);
    RoundedRect(cr, 30, 220, fill_w, 40, std::min(20.0, fill_w / 2));
    cairo_fill(cr);
  }
}

// The name over its rule, the stats line and the signature.
void DrawTexts(cairo_t* cr, FontFaces& faces, const Data& data, double percent) {
  SetColour(cr, 0xFF, 0xFF, 0xFF);
  DrawText(cr, faces, FontFaces::Face::kTitle, data.Name, 200, 60, 0, 0.5);

  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, 200, 100);
  cairo_line_to(cr, 550, 100);
  cairo_stroke(cr);

  DrawText(cr, faces, FontFaces::Face::kSmall, statsText(data.Level, data.XP, percent), 200, 145, 0,
           0.5);

  SetColour(cr, 0xFF, 0xCC, 0x00);
  DrawText(cr, faces, FontFaces::Face::kSmall, "kovraline rankcard", 890, 290, 1, 1);
}

common::Result<std::string> Draw(const common::Context& ctx, const Data& data,
                                 const common::Result<Download>& avatar, double fetch_seconds) {
  const double percent = clamp01(data.Percent);

  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
  if (cairo_status_t st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) {
    return common::Error(cairo_status_to_string(st));
  }
  ContextPtr context(cairo_create(surface.get()));
  cairo_t* cr = context.get();
  DrawBackground(cr);
  DrawAvatar(cr, ctx, avatar, fetch_seconds);
  DrawProgress(cr, percent);

  common::Result<FontFaces> faces = loadFontFaces();
  if (!faces.ok()) return faces.error();
  DrawTexts(cr, *faces, data, percent);

  if (cairo_status_t st = cairo_status(cr); st != CAIRO_STATUS_SUCCESS) {
    return common::Error(cairo_status_to_string(st));
  }
  cairo_surface_flush(surface.get());
  return encodePNG(cairo_image_surface_get_data(surface.get()), kWidth, kHeight,
                   cairo_image_surface_get_stride(surface.get()));
}

}  // namespace

}  // namespace rankcard
