// Small helpers of the emulator: path patterns, multipart parsing, timestamps, test images.

#include <cairo.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

#include "rankcard/cairo_ptr.hpp"
#include "support/fakediscord/impl.hpp"

namespace fakediscord {

// Ids stay distinct for 4096 calls per process, after which the 12-bit count wraps. For process id
// 5 the third call gives 1100000000000000001 + (5 << 12) + 2 = 1100000000000020483.
std::string UniqueApplicationID() {
  // The process id in the middle bits, a count of this process's calls in the low ones.
  static std::atomic<unsigned> calls{0};
  const unsigned long long pid = static_cast<unsigned long long>(::getpid()) & 0xfffff;
  const unsigned long long n = calls.fetch_add(1) & 0xfff;
  return std::to_string(1100000000000000001ull + (pid << 12) + n);
}

std::string ToLower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes above 0x7f go through
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Drops one leading slash and keeps empty segments: "/a/b" gives {"a", "b"}, "/a/" gives {"a",
// ""}, and both "" and "/" give {""}.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  // The <= lets i equal the size once, which yields the empty segment after a trailing slash.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {
// Backtracking matcher: at a wildcard it tries the rest of the pattern at each position the
// wildcard could end, shortest run first, and recurses.
bool MatchFrom(const char* p, const char* s) {
  while (*p) {
    // Tested before the single star, which would otherwise take the first of the two. This form
    // also runs across slashes and may match nothing.
    if (p[0] == '*' && p[1] == '*') {
      p += 2;
      for (const char* t = s;; ++t) {
        if (MatchFrom(p, t)) return true;
        if (!*t) return false;
      }
    }
    if (*p == '*') {
      ++p;
      for (const char* t = s;; ++t) {
        if (MatchFrom(p, t)) return true;
        if (!*t || *t == '/') return false;
      }
    }
    if (*p != *s) return false;
    ++p;
    ++s;
  }
  // The whole path must be used up: "/a" does not match "/a/b".
  return *s == 0;
}
}  // namespace

bool MatchPattern(const std::string& pattern, const std::string& path) {
  return MatchFrom(pattern.c_str(), path.c_str());
}

// Checks the form only: 1 to 20 decimal digits, 20 being the length of the largest unsigned 64-bit
// number.
bool IsSnowflake(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string IsoTimestamp(std::chrono::system_clock::time_point t) {
  // Whole microseconds are split into seconds and a six-digit rest: 1500000 becomes
  // 1970-01-01T00:00:01.500000+00:00.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  // The reentrant form fills the local tm, so concurrent callers share no static buffer.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us % 1000000));
  return buf;
}

std::string UrlDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the percent sign. Anything else falls through and is
    // copied as it stands, so "100%" is unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // stoi cannot throw here, since both characters were just checked as hex digits.
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string RandomHex(std::size_t n) {
  // One generator per thread, so callers need no lock. The length asked for counts hex digits, not
  // bytes.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out(n, '0');
  for (auto& c : out) c = digits[rng() % 16];
  return out;
}

namespace {

// The value of a header parameter such as boundary="x" or name=x; empty when absent.
std::string HeaderParam(const std::string& header, const std::string& key) {
  // The search runs on a lower-case copy, but values are cut from the original to keep their case.
  // Lowering keeps the length, so offsets fit both; `key` must be given in lower case.
  std::string lower = ToLower(header);
  std::size_t pos = 0;
  while ((pos = lower.find(key + "=", pos)) != std::string::npos) {
    // Must start a parameter: preceded by ';' or whitespace.
    if (pos > 0 && lower[pos - 1] != ';' && lower[pos - 1] != ' ' && lower[pos - 1] != '\t') {
      // Steps past this false hit so that the search advances. Looking for "name" in filename="a";
      // name="b" skips the hit inside "filename", which follows an 'e'.
      pos += key.size();
      continue;
    }
    std::size_t v = pos + key.size() + 1;
    if (v < header.size() && header[v] == '"') {
      // A quoted value runs to the next quote, with no handling of backslash escapes; without a
      // closing quote the parameter counts as absent.
      std::size_t end = header.find('"', v + 1);
      if (end == std::string::npos) return "";
      return header.substr(v + 1, end - v - 1);
    }
    std::size_t end = header.find_first_of("; \t", v);
    return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
  }
  return "";
}

}  // namespace

// Walks from delimiter to delimiter, appending each part as it is completed. On false, `error`
// says why and `parts` may already hold the earlier parts.
bool ParseMultipart(const std::string& content_type, const std::string& body,
                    std::vector<MultipartPart>* parts, std::string* error) {
  std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) {
    *error = "multipart body without a boundary parameter";
    return false;
  }
  const std::string delim = "--" + boundary;
  // Text before the first delimiter is skipped.
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) {
    *error = "boundary not found in the body";
    return false;
  }
  pos += delim.size();
  while (true) {
    // At the top of the loop `pos` is just behind a delimiter and at most the body's size, so
    // compare cannot throw. A body ending right here matches neither form and is malformed.
    if (body.compare(pos, 2, "--") == 0) return true;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) {
      *error = "malformed boundary line";
      return false;
    }
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) {
      *error = "part without a header block";
      return false;
    }
    MultipartPart part;
    std::string head = body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    bool has_disposition = false;
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      // The last header line has no line break of its own, because `head` stops before the blank
      // line.
      if (line_end == std::string::npos) line_end = head.size();
      std::string line = head.substr(line_start, line_end - line_start);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = ToLower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        if (name == "content-disposition") {
          has_disposition = true;
          part.name = HeaderParam(value, "name");
          part.filename = HeaderParam(value, "filename");
        } else if (name == "content-type") {
          part.content_type = value;
        }
      }
      // After the last line this passes head.size() and ends the loop.
      line_start = line_end + 2;
    }
    if (!has_disposition) {
      *error = "part without Content-Disposition";
      return false;
    }
    std::size_t data = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data: "abc\r\n--X"
    // yields "abc". Searching for both together also lets the data contain line breaks.
    std::size_t next = body.find("\r\n" + delim, data);
    if (next == std::string::npos) {
      *error = "part not terminated by the boundary";
      return false;
    }
    part.body = body.substr(data, next - data);
    parts->push_back(std::move(part));
    // Skips the line break and the delimiter, restoring the position the loop expects at its top.
    pos = next + 2 + delim.size();
  }
}

// ---------- Images ----------

namespace {
// Cairo hands over the PNG in several pieces, so each call appends.
cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
// A TurboJPEG handle is a plain void pointer, so unique_ptr needs this deleter to release it.
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
}  // namespace

// `rgb` is 0xRRGGBB; each channel is scaled to Cairo's range of 0 to 1.
std::string Server::MakePNG(int width, int height, std::uint32_t rgb) {
  rankcard::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  rankcard::ContextPtr cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
  cairo_paint(cr.get());
  // A lighter disc in the middle so that resampling and placement are visible in a picture.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  // The radius is a quarter of the shorter side: 15 for a 100 by 60 picture.
  cairo_arc(cr.get(), width / 2.0, height / 2.0, std::min(width, height) / 4.0, 0, 6.283185307);
  cairo_fill(cr.get());
  cairo_surface_flush(surface.get());
  std::string out;
  cairo_surface_write_to_png_stream(surface.get(), AppendToString, &out);
  return out;
}

std::string Server::MakeJPEG(int width, int height, std::uint32_t rgb) {
  // Widening before the multiplication keeps the product out of int arithmetic.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = (rgb >> 16) & 0xff;
    pixels[i + 1] = (rgb >> 8) & 0xff;
    pixels[i + 2] = rgb & 0xff;
  }
  std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows. With `jpeg` null the library allocates the output itself,
  // which is why tjFree must release it.
  if (tjCompress2(handle.get(), pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                  90, 0) != 0) {
    if (jpeg) tjFree(jpeg);
    return "";
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

std::string Server::MakeGIF(int width, int height, std::uint32_t rgb) {
  std::string out = "GIF89a";
  // GIF stores 16-bit numbers low byte first: 300 goes out as 0x2c 0x01.
  auto u16 = [&](int v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  u16(width);
  u16(height);
  out.push_back(static_cast<char>(0x80));  // global colour table of 2 entries
  out.push_back(0);
  out.push_back(0);
  // Entry 0 of the colour table is the requested colour, the one every pixel uses; entry 1 is
  // black and only fills the table up.
  out.push_back(static_cast<char>((rgb >> 16) & 0xff));
  out.push_back(static_cast<char>((rgb >> 8) & 0xff));
  out.push_back(static_cast<char>(rgb & 0xff));
  // The explicit length is needed, as a C string would end at the first zero byte.
  out.append("\0\0\0", 3);
  out.push_back(',');
  u16(0);
  u16(0);
  u16(width);
  u16(height);
  out.push_back(0);
  out.push_back(2);  // LZW minimum code size
  // Codes of 3 bits: a clear code (4) before every two pixels keeps the code width fixed, which
  // is valid LZW without needing a real compressor.
  std::string data;
  std::uint32_t acc = 0;
  int bits = 0;
  // Packs codes from the low bit up. Two pixels emit 4, 0, 0, 5: the third code completes byte
  // 0x04, one bit stays over, and the final flush writes 0x0a.
  auto emit = [&](int code) {
    acc |= static_cast<std::uint32_t>(code) << bits;
    bits += 3;
    while (bits >= 8) {
      data.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  };
  long pixels = static_cast<long>(width) * height;
  for (long i = 0; i < pixels; ++i) {
    // With a minimum code size of 2, code 4 clears the table and 5 ends the data. Dropping clears
    // would let the decoder's table grow and widen its codes past 3 bits.
    if (i % 2 == 0) emit(4);
    emit(0);
  }
  emit(5);
  if (bits > 0) data.push_back(static_cast<char>(acc & 0xff));
  // Image data travels in blocks of at most 255 bytes, each led by its length: 300 bytes become
  // blocks of 255 and 45. The zero byte after the loop ends the sequence.
  for (std::size_t i = 0; i < data.size(); i += 255) {
    std::size_t n = std::min<std::size_t>(255, data.size() - i);
    out.push_back(static_cast<char>(n));
    out.append(data, i, n);
  }
  out.push_back(0);
  out.push_back(';');
  return out;
}

// ---------- Faults ----------

Fault Fault::Status(int status, int code, std::string message) {
  Fault f;
  f.kind = Kind::kStatus;
  f.status = status;
  f.code = code;
  f.message = std::move(message);
  return f;
}

// Status 500 carries a message, while other statuses get an HTML page, so a client meets an error
// body that is not JSON.
Fault Fault::ServerError(int status) {
  Fault f;
  f.kind = Kind::kStatus;
  f.status = status;
  if (status == 500) {
    f.message = "500: Internal Server Error";
  } else {
    f.content_type = "text/html";
    f.body = "<html><head><title>" + std::to_string(status) +
             " Bad Gateway</title></head><body><center><h1>" + std::to_string(status) +
             " Bad Gateway</h1></center><hr><center>cloudflare</center></body></html>\n";
  }
  return f;
}

Fault Fault::Bucket429(double retry_after) {
  Fault f;
  f.kind = Kind::kBucket429;
  f.status = 429;
  f.retry_after = retry_after;
  return f;
}

Fault Fault::Global429(double retry_after) {
  // Takes over the status and delay; only the kind differs.
  Fault f = Bucket429(retry_after);
  f.kind = Kind::kGlobal429;
  return f;
}

Fault Fault::Shared429(double retry_after) {
  Fault f = Bucket429(retry_after);
  f.kind = Kind::kShared429;
  return f;
}

Fault Fault::Cloudflare429() {
  Fault f;
  f.kind = Kind::kCloudflare429;
  f.status = 429;
  f.retry_after = 0;  // no Retry-After
  return f;
}

Fault Fault::DelayHeaders(milliseconds delay) {
  Fault f;
  f.kind = Kind::kDelayHeaders;
  f.delay = delay;
  return f;
}

Fault Fault::SlowBody(milliseconds duration) {
  Fault f;
  f.kind = Kind::kSlowBody;
  // The `delay` field has two uses: here it holds the length of the body's transfer, in
  // DelayHeaders the wait before the headers.
  f.delay = duration;
  return f;
}

Fault Fault::Drop() {
  Fault f;
  f.kind = Kind::kDrop;
  return f;
}

Fault Fault::EdgeBan429(double retry_after) {
  // Keeps the Cloudflare kind, so only a non-zero retry_after tells the two apart.
  Fault f = Cloudflare429();
  f.retry_after = retry_after;
  return f;
}

}  // namespace fakediscord
