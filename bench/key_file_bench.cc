// key_file_bench.cc: the cost of the key-file step that ends a key-pair SET,
// with no set-aside key file (an existence test) and with one (a move and a
// copy through the command runner).
//
// The step works on the fixed store roots under /mnt/pss and /oxal, so the
// benchmark first enters the private store root of the tests (fresh /oxal
// and /mnt/pss); nothing on the real machine is touched. Needs root (or
// unprivileged user namespaces).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/store_root.h"
#include "tables/key_file.h"
#include "vzplat/settings.h"

namespace {

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "key_file_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

void write_text(const char *path, const char *text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(path);
  const size_t n = std::strlen(text);
  if (write(fd, text, n) != static_cast<ssize_t>(n)) die(path);
  close(fd);
}

constexpr const char kSetAside[] = "/mnt/pss/cert-store/k1.key.del";

void BM_KeyFileStepAbsent(benchmark::State &state) {
  unlink(kSetAside);
  for (auto _ : state) vz::restore_key_file("k1");
}
BENCHMARK(BM_KeyFileStepAbsent);

void BM_KeyFileStepPresent(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    write_text(kSetAside, "key");
    state.ResumeTiming();
    vz::restore_key_file("k1");
  }
  if (access(kSetAside, F_OK) == 0) state.SkipWithError("the set-aside file was not moved");
}
BENCHMARK(BM_KeyFileStepPresent)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return vz::test::run_in_private_store_root([&] {
    for (const char *dir : {"/mnt/pss/cert-store", "/oxal/etc", "/oxal/etc/certstore"}) {
      if (mkdir(dir, 0755) != 0) die(dir);
    }
    plat_reset();
    // The history keeps recording as in the daemon; it is a bounded ring.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
