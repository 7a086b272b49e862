// Throughput of the ingest text path on a 50 MB mixed Arabic/English text
// made here: nfkc_clean, normalize_for_search (through content_norm, which
// runs both) and chunk_text, on one core and on all cores (the text cut
// into one piece per thread), beside a plain byte copy of the same text.
// Document ingest must keep well ahead of a raw FTS5 insert (~9.3 MB/s).
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "rag/chunk.h"
#include "rag/normalize.h"

namespace {

using namespace zedevared_uzo;
using namespace zedevared_uzo::bench;

constexpr size_t kTextBytes = 50'000'000;

std::string make_text() {
  const std::vector<std::string> words = {
      "الْمَدْرَسَةُ", "والكتاب",   "بالإنجليزية", "للطلاب", "أحمد",  "سؤال",    "مسئول", "مـــرحبا", "٢٠٢٤", "في",
      "The",     "Library's", "e-mail",      "(2024)", "books", "reading", "ﻻ",     "Ｆｕｌｌ", "قرأ",  "الدرسَ"};
  std::mt19937 rng(50);
  std::string text;
  text.reserve(kTextBytes + 64);
  while (text.size() < kTextBytes) {
    text += words[rng() % words.size()];
    const unsigned r = rng() % 40;
    text += r == 0 ? "\n\n" : r == 1 ? ".\n" : r == 2 ? "، " : " ";
  }
  return text;
}

// Runs `work` on `threads` pieces of the text at once; MB/s over the whole text.
template <class F>
double throughput(const std::string& text, unsigned threads, F work) {
  std::vector<std::string_view> pieces;
  const size_t step = text.size() / threads;
  for (unsigned i = 0; i < threads; ++i) {
    size_t begin = i * step, end = i + 1 == threads ? text.size() : (i + 1) * step;
    while (begin > 0 && begin < text.size() && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) ++begin;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(std::string_view(text).substr(begin, end - begin));
  }
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (auto piece : pieces) pool.emplace_back([&work, piece] { work(piece); });
  for (auto& t : pool) t.join();
  return static_cast<double>(text.size()) / 1e6 / seconds_since(start);
}

}  // namespace

int main() {
  const std::string text = make_text();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("text: %.1f MB mixed Arabic/English, %u cores\n", text.size() / 1e6, cores);

  volatile size_t sink = 0;
  const auto copy = [&](std::string_view piece) {
    std::string out(piece.size(), '\0');
    std::memcpy(out.data(), piece.data(), piece.size());
    sink = sink + out.size();
  };
  const auto clean = [&](std::string_view piece) { sink = sink + rag::nfkc_clean(piece).size(); };
  const auto norm = [&](std::string_view piece) { sink = sink + rag::content_norm(piece).size(); };
  const auto chunk = [&](std::string_view piece) {
    sink = sink + rag::chunk_text({{std::nullopt, std::string(piece)}}).size();
  };
  // What ingest does: clean the page, chunk it, normalise every chunk.
  const auto ingest = [&](std::string_view piece) {
    for (const auto& c : rag::chunk_text({{std::nullopt, rag::nfkc_clean(piece)}})) {
      sink = sink + rag::content_norm(c.content).size();
    }
  };

  std::printf("%-44s %10s %10s\n", "", "1 core", "all cores");
  const auto row = [&](const char* name, auto work) {
    const double one = throughput(text, 1, work);
    const double all = throughput(text, cores, work);
    std::printf("%-44s %7.1f MB/s %7.1f MB/s\n", name, one, all);
  };
  row("byte copy (baseline)", copy);
  row("nfkc_clean", clean);
  row("content_norm (nfkc_clean + normalize_for_search)", norm);
  row("chunk_text", chunk);
  row("ingest path (clean, chunk, content_norm)", ingest);
  return 0;
}
