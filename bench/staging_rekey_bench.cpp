// A preservation session's staging copy as a window drives it, through the full command
// table: batch_rekey_files of 256 version-4 resources of 4 MiB from the source notebook's
// key to the destination's, then preserve_verify_staging_decrypt of that copy with 20,000
// small note files beside it. Beside the verification, the plain floor: the same bytes the
// walk reads (each note file whole; header, meta, first and last chunk of each resource)
// read with pread and nothing else. run_staging_rekey_bench.sh sets the re-key rate
// beside OpenSSL's one-core AES-256-GCM rate. Files live in $QUILLMAR_BENCH_DIR (the script's
// default /dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_app.h"
#include "cpu_meter.h"
#include "note_generator.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/chunk_file_writer.h"
#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/keys/key_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmar;

constexpr const char* kDestKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
// 256 resources of 4 MiB make 1 GiB to re-key in each pass.
constexpr int kResources = 256;
constexpr std::size_t kResourceBytes = 4u << 20;
constexpr int kNotes = 20000;

// Deletes whatever an earlier run left under this name, so each run starts from an empty tree.
fs::path work_dir() {
  fs::path dir = fs::path(bench::bench_root()) / "quillmar-staging-rekey-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The hex must decode to a key, since the result is dereferenced without a check.
crypto::SecretBytes key_bytes(const char* hex) { return std::move(*crypto::decode_master_key_hex(hex)); }

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Encrypts the text under the key and returns the blob's JSON form, used both as a whole note file
// and as the verify_blob value.
std::string blob_json(std::string_view plain, crypto::ByteView key) {
  std::string out;
  crypto::write_encrypted_blob_json(out, *crypto::encrypt_blob(crypto::as_bytes(plain), key));
  return out;
}

// Big-endian read: bytes 00 40 00 00 give 4194304. Each of the upper bytes is widened to unsigned
// before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads `n` bytes at `offset` of an open file; the bytes read.
std::size_t pread_n(int fd, std::vector<char>& buf, std::uint64_t offset, std::size_t n) {
  // The buffer only grows, so one allocation serves many files. Each call writes from its start
  // and may move it, which ends the use of earlier contents.
  if (buf.size() < n) buf.resize(n);
  const ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(offset));
  benchmark::DoNotOptimize(buf.data());
  // An error and the end of the file both count as 0 bytes, and a short read counts as what it
  // returned.
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// The bytes the walk reads, read plainly: whole note files, and of each resource the
// header with its meta block and its first and last record.
std::uint64_t plain_floor(const std::vector<fs::path>& notes, const std::vector<fs::path>& resources) {
  std::uint64_t total = 0;
  std::vector<char> buf;
  for (const fs::path& p : notes) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    total += pread_n(fd, buf, 0, static_cast<std::size_t>(fs::file_size(p)));
    ::close(fd);
  }
  for (const fs::path& p : resources) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    total += pread_n(fd, buf, 0, crypto::kHeaderV4Size);
    // h points into buf, so all header fields must be taken out before the next pread_n overwrites
    // or reallocates it.
    const auto* h = reinterpret_cast<const std::uint8_t*>(buf.data());
    const std::uint32_t chunk = be32(h + 4), count = be32(h + 8), meta = be32(h + 36);
    // The plaintext length is 64 bits wide, stored as two big-endian words with the high one
    // first.
    const std::uint64_t plain = (std::uint64_t{be32(h + 12)} << 32) | be32(h + 16);
    const std::uint64_t data = crypto::kHeaderV4Size + meta;
    // On disk a full chunk takes its plaintext size plus a fixed overhead, so record k starts at
    // data + k * record.
    const std::uint64_t record = chunk + crypto::kRecordOverhead;
    total += pread_n(fd, buf, crypto::kHeaderV4Size, meta);
    total += pread_n(fd, buf, data, static_cast<std::size_t>(record));
    // What the full chunks before it leave over. For example, 10 MiB in chunks of 4 MiB has a
    // count of 3, so the last record holds 10 - 2 * 4 = 2 MiB and starts two records after data.
    // With a count of 1 the offset is data itself, and the same record is read twice.
    const std::uint64_t last = plain - std::uint64_t{chunk} * (count - 1);
    total += pread_n(fd, buf, data + (count - 1) * record, static_cast<std::size_t>(last) + crypto::kRecordOverhead);
    ::close(fd);
  }
  return total;
}

// Elapsed time, not CPU time, so work that fn waits for on other threads is included.
double seconds_of(const std::function<void()>& fn) {
  const auto t = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Builds the fixture once, then runs three passes over it in one session: re-key, verify, and the
// plain read with the benchmark's timer paused. The destination files exist only after the first
// re-key, so both the verification and the floor must follow it. Later passes find those files
// already in place.
void BM_StagingRekeyThenVerify(benchmark::State& state) {
  const fs::path dir = work_dir();
  const fs::path source = dir / "src";
  const fs::path staging = dir / ".pvstage_dst_1700000000000.tmp";
  // This directory stays empty: it only serves as the session's notebook_path. The files to re-key
  // lie in the sibling resources directory, and the jobs name them by full path.
  fs::create_directories(source);
  fs::create_directories(dir / "resources");
  bench::BenchApp app;
  auto& s = app.states();
  const keys::KeyState key_state{s.get<keys::NotebookKeyIndex>(), s.get<keys::MasterKeyBytesCache>(),
                                 s.get<keys::NotebookKeyPins>()};
  // Both keys must be registered before the session begins, as the commands below are given
  // notebook ids and no keys.
  if (!keys::register_notebook_key(key_state, "nb-s", bench::kBenchKey, "main").ok() ||
      !keys::register_notebook_key(key_state, "nb-d", kDestKey, "main").ok()) {
    return state.SkipWithError("key registration failed");
  }
  const crypto::SecretBytes src_key = key_bytes(bench::kBenchKey);
  const crypto::SecretBytes dst_key = key_bytes(kDestKey);

  // The sources, and the note files the copy already holds.
  std::string plain(kResourceBytes, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern by one every 4093 bytes.
  // Byte 4093 is therefore 120, where the first term alone gives 119.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + i / 4093);
  Json jobs = Json::array();
  std::vector<fs::path> resources;
  for (int i = 0; i < kResources; ++i) {
    const fs::path from = dir / "resources" / ("r" + std::to_string(i));
    (void)crypto::write_chunk_file_from_bytes(crypto::as_bytes(plain), from.string(), src_key, "image/png", "r.png");
    // Sixteen resources share a directory: number 37 goes to s0/r2/._data/res_0001/r37.png.
    const fs::path data = staging / "s0" / ("r" + std::to_string(i / 16)) / "._data" / "res_0001";
    fs::create_directories(data);
    resources.push_back(data / ("r" + std::to_string(i) + ".png"));
    jobs.push_back({{"source_path", from.string()},
                    {"dest_path", resources.back().string()},
                    {"mime_type", "image/png"},
                    {"original_name", "r.png"}});
  }
  std::vector<fs::path> notes;
  // Encrypted once and written to every note file, which keeps the setup of 20,000 files cheap.
  const std::string note = blob_json(std::string(600, 'n'), dst_key);
  for (int i = 0; i < kNotes; ++i) {
    // Notes go 1000 to a directory, from s1 for note 0 to s20 for note 19999; s0 is left to the
    // resources.
    const fs::path data = staging / ("s" + std::to_string(1 + i / 1000)) / ("n" + std::to_string(i)) / "._data";
    fs::create_directories(data);
    notes.push_back(data / "note.html");
    write_text(notes.back(), note);
  }
  write_text(staging / ".notebookinfo",
             "{\"encryption\":{\"verify_blob\":" + blob_json(crypto::kVerifyBlobLabel, dst_key) + "}}");

  auto [begun, reply] =
      app.call("preserve_session_begin",
               {{"source", {{"notebook_path", source.string()}, {"notebook_id", "nb-s"}, {"encrypted", true}}},
                {"destNotebookId", "nb-d"},
                {"destEncrypted", true}});
  if (!begun) return state.SkipWithError(reply.c_str());
  // The id from this reply ties the attach and both timed commands to the same session.
  const std::string session = Json::parse(reply).value("sessionId", "");
  auto [attached, why] =
      app.call("preserve_session_attach_staging", {{"sessionId", session}, {"stagingPath", staging.string()}});
  if (!attached) return state.SkipWithError(why.c_str());

  const Json rekey_args = {{"jobs", jobs}, {"preserveSessionId", session}};
  bench::CpuMeter cpu;
  double rekey_s = 0, verify_s = 0, floor_s = 0, peak_rise_mib = 0;
  std::uint64_t walk_bytes = 0, floor_bytes = 0;
  for (auto _ : state) {
    bench::PeakRise rise;
    cpu.start();
    std::pair<bool, std::string> r, v;
    // The replies are only checked after the meter has stopped, so the verification runs even if
    // the re-key failed.
    rekey_s += seconds_of([&] { r = app.call("batch_rekey_files", rekey_args); });
    verify_s += seconds_of([&] { v = app.call("preserve_verify_staging_decrypt", {{"sessionId", session}}); });
    cpu.stop();
    peak_rise_mib = std::max(peak_rise_mib, rise.rise_mib());
    if (!r.first) return state.SkipWithError(r.second.c_str());
    if (!v.first) return state.SkipWithError(v.second.c_str());
    walk_bytes = Json::parse(v.second).value("bytesRead", std::uint64_t{0});
    state.PauseTiming();
    floor_s += seconds_of([&] { floor_bytes = plain_floor(notes, resources); });
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  constexpr double kMiB = 1 << 20;
  // 256 * 4 = 1024 MiB over the mean time of a pass: a mean of 0.5 s gives 2048 MiB/s.
  state.counters["rekey_mib_s"] = kResources * (kResourceBytes / kMiB) / (rekey_s / n);
  state.counters["verify_ms"] = verify_s / n * 1000;
  state.counters["plain_read_ms"] = floor_s / n * 1000;
  // Both sums cover the same passes, so their ratio equals the ratio of the means.
  state.counters["verify_over_plain"] = verify_s / floor_s;
  // Bytes the verification reported in the last pass, to be held against floor_mib: the time ratio
  // is only meaningful if the two are close.
  state.counters["walk_mib"] = static_cast<double>(walk_bytes) / kMiB;
  state.counters["floor_mib"] = static_cast<double>(floor_bytes) / kMiB;
  state.counters["peak_rise_mib"] = peak_rise_mib;
  state.counters["peak_rss_kib"] = static_cast<double>(bench::peak_rss_kib());
  cpu.report(state);
  fs::remove_all(dir);
}
// The count is fixed because each pass moves 1 GiB. Real time is used since the calling thread's
// CPU time would leave out work done on other threads.
BENCHMARK(BM_StagingRekeyThenVerify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
