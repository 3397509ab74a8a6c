// Rank card drawing cost. RenderPNG_NoAvatar is the whole card without a picture (the avatar URL
// is empty, so no request is made). RenderPNG_Avatar256 adds a 256x256 PNG avatar served by a
// local HTTP server on 127.0.0.1, so it includes one loopback GET besides decoding, resampling
// and drawing; FetchImage256 is that GET with the decoding, DecodeResize256 the decoding and
// resampling of the same PNG without any network.
//
// The *Photo benchmarks do the same with a picture like a real photo avatar: 256x256, opaque,
// about 138 KB, because per-pixel noise over smooth gradients leaves the deflater little to
// find. DecodePhoto and ResizePhoto split DecodeResizePhoto into its two steps; FetchPhoto is
// the GET with the decoding, EncodePhotoCard the encoding of the finished canvas. What is left of
// RenderPNG_PhotoAvatar after those is the drawing (background, text, the avatar's circle).

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/context.hpp"
#include "rankcard/internal.hpp"
#include "rankcard/rankcard.hpp"
#include "support/http_fixture.hpp"
#include "support/picture.hpp"

namespace {

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A photo-like 256x256 avatar: gradients and circles, so that it does not compress to nothing.
std::string AvatarPng() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 256, 256);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.3, 0.1);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.4, 0.9);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
  for (int i = 0; i < 40; ++i) {
    cairo_set_source_rgba(cr, (i % 7) / 7.0, (i % 5) / 5.0, (i % 3) / 3.0, 0.6);
    cairo_arc(cr, (i * 37) % 256, (i * 71) % 256, 10 + i % 30, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(s, Append, &out);
  cairo_surface_destroy(s);
  return out;
}

rankcard::Data Card(std::string avatar) {
  return rankcard::Data{"Someone Special", 12, 42, 0.42, std::move(avatar)};
}

void BM_RenderPNG_NoAvatar(benchmark::State& state) {
  const rankcard::Data data = Card("");
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = rankcard::RenderPNG(common::Context::Background(), data);
    if (!png.ok()) state.SkipWithError(png.error().message().c_str());
    bytes = png.ok() ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPNG_NoAvatar)->Unit(benchmark::kMicrosecond);

void BM_RenderPNG_Avatar256(benchmark::State& state) {
  testsupport::HttpFixture server;
  server.Route("/avatar.png", testsupport::Answer(AvatarPng(), "image/png"));
  const rankcard::Data data = Card(server.URL("/avatar.png"));
  for (auto _ : state) {
    auto png = rankcard::RenderPNG(common::Context::Background(), data);
    if (!png.ok()) state.SkipWithError(png.error().message().c_str());
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_RenderPNG_Avatar256)->Unit(benchmark::kMicrosecond);

void BM_DecodeResize256(benchmark::State& state) {
  const std::string png = AvatarPng();
  for (auto _ : state) {
    auto img = rankcard::decodeImage(png);
    if (!img.ok()) state.SkipWithError(img.error().message().c_str());
    auto scaled = rankcard::resizeImage(*img, 150, 150);
    benchmark::DoNotOptimize(scaled);
  }
}
BENCHMARK(BM_DecodeResize256)->Unit(benchmark::kMicrosecond);

void BM_RenderPNG_PhotoAvatar(benchmark::State& state) {
  testsupport::HttpFixture server;
  const std::string png = testsupport::MakePhotoPng();
  server.Route("/avatar.png", testsupport::Answer(png, "image/png"));
  const rankcard::Data data = Card(server.URL("/avatar.png"));
  for (auto _ : state) {
    auto card = rankcard::RenderPNG(common::Context::Background(), data);
    if (!card.ok()) state.SkipWithError(card.error().message().c_str());
    benchmark::DoNotOptimize(card);
  }
  state.counters["avatar_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_RenderPNG_PhotoAvatar)->Unit(benchmark::kMicrosecond);

void BM_DecodeResizePhoto(benchmark::State& state) {
  const std::string png = testsupport::MakePhotoPng();
  for (auto _ : state) {
    auto img = rankcard::decodeImage(png);
    if (!img.ok()) state.SkipWithError(img.error().message().c_str());
    auto scaled = rankcard::resizeImage(*img, 150, 150);
    benchmark::DoNotOptimize(scaled);
  }
}
BENCHMARK(BM_DecodeResizePhoto)->Unit(benchmark::kMicrosecond);

void BM_DecodePhoto(benchmark::State& state) {
  const std::string png = testsupport::MakePhotoPng();
  for (auto _ : state) {
    auto img = rankcard::decodeImage(png);
    if (!img.ok()) state.SkipWithError(img.error().message().c_str());
    benchmark::DoNotOptimize(img);
  }
}
BENCHMARK(BM_DecodePhoto)->Unit(benchmark::kMicrosecond);

void BM_ResizePhoto(benchmark::State& state) {
  auto img = rankcard::decodeImage(testsupport::MakePhotoPng());
  if (!img.ok()) {
    state.SkipWithError(img.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto scaled = rankcard::resizeImage(*img, 150, 150);
    benchmark::DoNotOptimize(scaled);
  }
}
BENCHMARK(BM_ResizePhoto)->Unit(benchmark::kMicrosecond);

// The canvas of a card with the photo avatar, as RenderPNG hands it to the encoder.
void BM_EncodePhotoCard(benchmark::State& state) {
  testsupport::HttpFixture server;
  server.Route("/avatar.png", testsupport::Answer(testsupport::MakePhotoPng(), "image/png"));
  auto card = rankcard::RenderPNG(common::Context::Background(), Card(server.URL("/avatar.png")));
  if (!card.ok()) {
    state.SkipWithError(card.error().message().c_str());
    return;
  }
  struct Reader {
    const std::string* data;
    size_t pos;
  } reader{&*card, 0};
  cairo_surface_t* canvas = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int n) {
        auto* r = static_cast<Reader*>(closure);
        if (r->data->size() - r->pos < n) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->pos, n);
        r->pos += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  cairo_surface_flush(canvas);
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = rankcard::encodePNG(
        cairo_image_surface_get_data(canvas), cairo_image_surface_get_width(canvas),
        cairo_image_surface_get_height(canvas), cairo_image_surface_get_stride(canvas));
    bytes = png.ok() ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  cairo_surface_destroy(canvas);
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePhotoCard)->Unit(benchmark::kMicrosecond);

void BM_FetchImage256(benchmark::State& state) {
  testsupport::HttpFixture server;
  server.Route("/avatar.png", testsupport::Answer(AvatarPng(), "image/png"));
  const std::string url = server.URL("/avatar.png");
  for (auto _ : state) {
    auto img = rankcard::fetchImage(common::Context::Background(), url);
    if (!img.ok()) state.SkipWithError(img.error().message().c_str());
    benchmark::DoNotOptimize(img);
  }
}
BENCHMARK(BM_FetchImage256)->Unit(benchmark::kMicrosecond);

// The photo's GET and decoding alone, as DrawAvatar does it (less the resampling).
void BM_FetchPhoto(benchmark::State& state) {
  testsupport::HttpFixture server;
  server.Route("/avatar.png", testsupport::Answer(testsupport::MakePhotoPng(), "image/png"));
  const std::string url = server.URL("/avatar.png");
  for (auto _ : state) {
    auto img = rankcard::fetchImage(common::Context::Background(), url);
    if (!img.ok()) state.SkipWithError(img.error().message().c_str());
    benchmark::DoNotOptimize(img);
  }
}
BENCHMARK(BM_FetchPhoto)->Unit(benchmark::kMicrosecond);

void BM_LoadFontFaces(benchmark::State& state) {
  for (auto _ : state) {
    auto faces = rankcard::loadFontFaces();
    benchmark::DoNotOptimize(faces);
  }
}
BENCHMARK(BM_LoadFontFaces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
