// Throughput of the two SHA-256 back ends over 64 KiB blocks (the size that
// `openssl speed -evp sha256 -bytes 65536` reports) and over 16 MiB fed in
// 64 KiB chunks (a pack file hashed while it is streamed), plus small
// one-shot digests (receipts of small documents).

#include "project/project_fs/sha256.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kestrivan::fs::Sha256;
using Backend = kestrivan::fs::Sha256::Backend;

std::vector<unsigned char> makeBytes(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1664525U + 1013904223U;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

bool skipWhenUnavailable(benchmark::State& state, Backend backend)
{
    if (!Sha256::isBackendAvailable(backend)) {
        state.SkipWithError("back end not available on this processor");
        return true;
    }
    return false;
}

void BM_Sha256Block(benchmark::State& state, Backend backend)
{
    if (skipWhenUnavailable(state, backend)) {
        return;
    }
    const auto bytes = makeBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Sha256 hasher(backend);
        hasher.update(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(hasher.finalizeHex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256Streamed(benchmark::State& state, Backend backend)
{
    if (skipWhenUnavailable(state, backend)) {
        return;
    }
    constexpr std::size_t kTotal = 16u << 20;
    constexpr std::size_t kChunk = 65536;
    const auto bytes = makeBytes(kTotal);
    for (auto _ : state) {
        Sha256 hasher(backend);
        for (std::size_t offset = 0; offset < kTotal; offset += kChunk) {
            hasher.update(bytes.data() + offset, kChunk);
        }
        benchmark::DoNotOptimize(hasher.finalizeHex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK_CAPTURE(BM_Sha256Block, hardware, Backend::X86ShaSsse3)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_Sha256Block, portable, Backend::Portable)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(BM_Sha256Streamed, hardware, Backend::X86ShaSsse3);
BENCHMARK_CAPTURE(BM_Sha256Streamed, portable, Backend::Portable);

} // namespace
