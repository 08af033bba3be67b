#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/cloud_limit.h"
#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using point_cloud::DepthCloudPoint;
using test_support::failedCondition;

std::vector<DepthCloudPoint> planeCloud(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<DepthCloudPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
        DepthCloudPoint p;
        p.position = {unit(random), unit(random), 0.05F * unit(random)};
        p.normal = {0.0F, 0.0F, 1.0F};
        p.color = {100.0F, 150.0F, 200.0F};
        p.confidence = 1.0F;
        p.radius = 0.002F;
        p.contributing_camera_count = 3;
        p.stable_id = i;
        points.push_back(p);
    }
    return points;
}

// A replay over points held by the test, counting its calls; `drop` leaves
// out the last points, like a spool cut short.
struct VectorReplay {
    const std::vector<DepthCloudPoint>* points;
    std::size_t drop = 0;
    int* calls;
    std::function<void(std::size_t)> after_point;

    void operator()(const CloudPointVisitor& visitor) const {
        ++*calls;
        for (std::size_t i = 0; i + drop < points->size(); ++i) {
            if (after_point) {
                after_point(i);
            }
            if (!visitor((*points)[i])) {
                return;
            }
        }
    }
};

struct Logged {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> progress;
    CloudLimitCallbacks callbacks(std::stop_token stop = {}) {
        CloudLimitCallbacks c;
        c.stop_token = stop;
        c.log = [this](std::string_view line) { lines.emplace_back(line); };
        c.progress = [this](std::uint64_t done, std::uint64_t) { progress.push_back(done); };
        return c;
    }
};

bool samePoints(const std::vector<DepthCloudPoint>& a, const std::vector<DepthCloudPoint>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(DepthCloudPoint)) == 0;
}

// Above 1.5 x the budget the streaming form makes the same means and the
// same thinning as the in-memory limit, with one replay to validate, one
// per side attempt and one to aggregate, and progress that never falls.
TEST(StreamingCloudLimit, EqualsTheInMemoryLimit) {
    const auto cloud = planeCloud(30000);
    const CloudLimitResult memory = limitCloud(cloud, 1000, {});
    int calls = 0;
    Logged logged;
    const CloudLimitResult streamed =
        limitCloudStreaming(cloud.size(), VectorReplay{&cloud, 0, &calls, {}}, 1000, logged.callbacks());
    ASSERT_FALSE(streamed.canceled);
    EXPECT_TRUE(streamed.voxelized);
    EXPECT_EQ(streamed.voxel_side, memory.voxel_side);
    EXPECT_EQ(streamed.voxel_points, memory.voxel_points);
    EXPECT_EQ(streamed.input, 30000U);
    EXPECT_TRUE(samePoints(streamed.points, memory.points));
    EXPECT_TRUE(std::is_sorted(logged.progress.begin(), logged.progress.end()));
    EXPECT_EQ(logged.progress.back(), kProgressTotal);
    EXPECT_EQ(logged.lines.front(),
              "stage=mvs_cloud_limit_streaming policy=mvs_voxel_mean_poisson_strict_v1 input=30000 strict_max=1000 "
              "source=caller_replay materialized_input=0");
    const std::string& success = logged.lines.back();
    EXPECT_EQ(success.rfind("stage=mvs_cloud_limit_streaming status=success input=30000 voxel_points=", 0), 0U);
    EXPECT_NE(success.find(" spool_replays=" + std::to_string(calls) + " "), std::string::npos) << success;
    EXPECT_GE(calls, 3);
}

TEST(StreamingCloudLimit, SmallInputIsReadIntoMemory) {
    const auto cloud = planeCloud(1500);
    Logged direct;
    const CloudLimitResult memory = limitCloud(cloud, 1000, direct.callbacks());
    int calls = 0;
    Logged logged;
    const CloudLimitResult streamed =
        limitCloudStreaming(cloud.size(), VectorReplay{&cloud, 0, &calls, {}}, 1000, logged.callbacks());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(samePoints(streamed.points, memory.points));
    ASSERT_EQ(logged.lines.size(), direct.lines.size() + 2);
    EXPECT_EQ(logged.lines[1], "stage=mvs_cloud_limit_streaming fallback=materialize reason=input_not_above_voxel_target");
    EXPECT_EQ(logged.lines[2], direct.lines[0]);
}

TEST(StreamingCloudLimit, IdenticalPointsAreReadIntoMemory) {
    std::vector<DepthCloudPoint> same = planeCloud(40);
    for (auto& p : same) {
        p.position = {1.0F, 1.0F, 1.0F};
    }
    int calls = 0;
    Logged logged;
    const CloudLimitResult result = limitCloudStreaming(same.size(), VectorReplay{&same, 0, &calls, {}}, 10,
                                                        logged.callbacks());
    EXPECT_EQ(result.points.size(), 1U);
    bool fellBack = false;
    for (const auto& line : logged.lines) {
        fellBack |= line == "stage=mvs_cloud_limit_streaming fallback=materialize reason=no_above_cap_grid";
    }
    EXPECT_TRUE(fellBack);
    EXPECT_TRUE(std::is_sorted(logged.progress.begin(), logged.progress.end()));
}

// A spool that delivers fewer points than announced never passes for a
// complete cloud; a stop during that replay cancels instead.
TEST(StreamingCloudLimit, ShortReplayFails) {
    const auto cloud = planeCloud(5000);
    int calls = 0;
    for (const std::size_t n : {std::size_t{1200}, std::size_t{5000}}) {
        EXPECT_EQ(failedCondition([&] {
                      (void)limitCloudStreaming(n, VectorReplay{&cloud, cloud.size() - n + 1, &calls, {}}, 100, {});
                  }),
                  "seen==inputPoints")
            << n;
    }
    std::stop_source stop;
    Logged logged;
    const CloudLimitResult canceled = limitCloudStreaming(
        5000, VectorReplay{&cloud, 1, &calls, [&stop](std::size_t i) {
                               if (i == 4000) {
                                   stop.request_stop();
                               }
                           }},
        100, logged.callbacks(stop.get_token()));
    EXPECT_TRUE(canceled.canceled);
    EXPECT_TRUE(canceled.points.empty());
    EXPECT_EQ(canceled.input, 5000U);
    EXPECT_EQ(logged.lines.back(), "stage=mvs_cloud_limit_streaming status=canceled partial_output=0");
}

TEST(StreamingCloudLimit, StopBetweenAttemptsCancels) {
    const auto cloud = planeCloud(5000);
    int calls = 0;
    std::stop_source stop;
    Logged logged;
    VectorReplay replay{&cloud, 0, &calls, {}};
    replay.after_point = [&stop, &calls](std::size_t i) {
        if (calls == 2 && i == 4999) {
            stop.request_stop();
        }
    };
    const CloudLimitResult result = limitCloudStreaming(5000, replay, 100, logged.callbacks(stop.get_token()));
    EXPECT_TRUE(result.canceled);
    EXPECT_TRUE(result.points.empty());
    EXPECT_EQ(result.input, 5000U);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logged.lines.back(), "stage=mvs_cloud_limit_streaming status=canceled partial_output=0");
}

TEST(StreamingCloudLimit, RejectsBadArguments) {
    const char* kArguments =
        "inputPoints>0&&inputPoints<=std::numeric_limits<std::size_t>::max()&&maximum>=2&&maximum<std::numeric_"
        "limits<std::size_t>::max()&&static_cast<bool>(replay)";
    const auto cloud = planeCloud(10);
    int calls = 0;
    const CloudReplay replay = VectorReplay{&cloud, 0, &calls, {}};
    EXPECT_EQ(failedCondition([&] { (void)limitCloudStreaming(0, replay, 10, {}); }), kArguments);
    EXPECT_EQ(failedCondition([&] { (void)limitCloudStreaming(10, replay, 1, {}); }), kArguments);
    EXPECT_EQ(failedCondition([&] { (void)limitCloudStreaming(10, CloudReplay{}, 10, {}); }), kArguments);
    auto broken = planeCloud(5000);
    broken[321].color[0] = 256.0F;
    const CloudReplay bad = VectorReplay{&broken, 0, &calls, {}};
    EXPECT_EQ(failedCondition([&] { (void)limitCloudStreaming(5000, bad, 100, {}); }),
              "std::isfinite(color)&&color>=0&&color<=255");
}

// A cloud spooled to a file as fixed-size records, replayed by reading it
// back; read errors throw out of the replay, and so does a torn last record
// unless the reader is told to stop there (a careless reader).
class FileSpool {
public:
    explicit FileSpool(std::string path) : path_(std::move(path)) {}

    // Appends the points; the errno of the first failed or short write, or 0.
    int write(const std::vector<DepthCloudPoint>& points) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            return errno;
        }
        int error = 0;
        for (const DepthCloudPoint& p : points) {
            const ssize_t written = ::write(fd, &p, sizeof(p));
            if (written != static_cast<ssize_t>(sizeof(p))) {
                error = written < 0 ? errno : ENOSPC;
                break;
            }
        }
        if (::fsync(fd) != 0 && error == 0) {
            error = errno;
        }
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        return error;
    }

    CloudReplay replay(bool stopAtTornRecord = false) const {
        return [path = path_, stopAtTornRecord](const CloudPointVisitor& visitor) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                throw std::runtime_error("spool open failed: " + std::string(std::strerror(errno)));
            }
            DepthCloudPoint p;
            while (true) {
                const ssize_t got = ::read(fd, &p, sizeof(p));
                if (got == 0 || (got > 0 && got < static_cast<ssize_t>(sizeof(p)) && stopAtTornRecord)) {
                    break;
                }
                if (got != static_cast<ssize_t>(sizeof(p))) {
                    ::close(fd);
                    throw std::runtime_error("spool read failed");
                }
                if (!visitor(p)) {
                    break;
                }
            }
            ::close(fd);
        };
    }

private:
    std::string path_;
};

TEST(StreamingCloudLimit, SpooledCloudReplaysFromAFile) {
    const auto cloud = planeCloud(20000);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kestrivan-spool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    FileSpool spool((dir / "points.bin").string());
    ASSERT_EQ(spool.write(cloud), 0);
    const CloudLimitResult fromFile = limitCloudStreaming(cloud.size(), spool.replay(), 800, {});
    EXPECT_TRUE(samePoints(fromFile.points, limitCloud(cloud, 800, {}).points));
    // A spool that vanished between replays: the reader's error leaves the
    // limit, no cloud comes back.
    FileSpool missing((dir / "missing.bin").string());
    EXPECT_THROW((void)limitCloudStreaming(cloud.size(), missing.replay(), 800, {}), std::runtime_error);
    std::filesystem::remove_all(dir);
}

// A real full disk: the spool is written to a 64 KiB tmpfs in a private
// mount namespace (a forked child, as root). The writer sees ENOSPC, and a
// limit run over the partial spool with the intended count fails instead of
// returning a cloud made of what fitted.
TEST(StreamingCloudLimit, FullDiskSpoolIsNeverASilentPartialCloud) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kestrivan-full-spool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
            ::_exit(77);
        }
        const auto cloud = planeCloud(4000);  // about 256 KiB of records
        FileSpool spool((dir / "points.bin").string());
        if (spool.write(cloud) != ENOSPC) {
            ::_exit(1);
        }
        // The careful reader refuses the torn record; the careless one hands
        // over what it has, which the limit counts.
        try {
            (void)limitCloudStreaming(cloud.size(), spool.replay(), 100, {});
            ::_exit(2);
        } catch (const std::runtime_error& error) {
            if (std::string(error.what()) != "spool read failed") {
                ::_exit(3);
            }
        }
        try {
            (void)limitCloudStreaming(cloud.size(), spool.replay(true), 100, {});
        } catch (const base::rassert::RuntimeAssertError& error) {
            ::_exit(error.condition() == "seen==inputPoints" ? 0 : 3);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "unexpected failure: %s\n", error.what());
            ::_exit(4);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private tmpfs could be mounted";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no ENOSPC, 2: a cloud came back, 3/4: another failure";
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::cumvs
