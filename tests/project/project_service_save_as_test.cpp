#include "project_service_test_support.h"

#include "project/project_fs/durable_file_primitives.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace kestrivan::service_test {
namespace {

using service::ProjectService;

// An open project whose working state holds one asset that lives only in
// the temporary working session.
class SaveAsTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(service_->createProject(kvx(), "Site", ec)) << ec.message();
        const auto dir = service_->workingSession()->sessionDir;
        bytes_ = std::string(300, '\x33');
        bytes_.replace(0, 8, std::string("QDKPTPK\0", 8));
        sfs::create_directories(dir / "assets" / "f");
        std::ofstream(dir / "assets" / "f" / "k1.qdkp", std::ios::binary) << bytes_;
        auto root = service_->root();
        domain::AssetRef asset;
        asset.id = "features.k1";
        asset.kind = "keypoint-pack";
        asset.path = "assets/f/k1.qdkp";
        asset.sizeBytes = bytes_.size();
        asset.sha256 = fs::Sha256::hash(bytes_.data(), bytes_.size());
        asset.location = domain::AssetLocationKind::TempWorkingSession;
        root.assets.push_back(asset);
        ASSERT_TRUE(service_->commitMutation(root, "add_features", "feature-set", ec, nullptr)) << ec.message();
    }

    std::optional<std::string> lastField(const std::string& event, const std::string& key) const
    {
        const auto lines = eventLines(filesDir(), event);
        return lines.empty() ? std::nullopt : fieldValue(lines.back(), key);
    }

    std::unique_ptr<ProjectService> service_;
    std::string bytes_;
};

TEST_F(SaveAsTest, CopyIsACompleteSeparateProjectAndTheSourceStaysAsItWas)
{
    const auto before = service_->root();
    std::vector<std::string> stages;
    service_->setProgressCallback([&stages](std::string_view text) { stages.emplace_back(text); });
    std::error_code ec;
    ASSERT_TRUE(service_->saveProjectAs(kvx("copy"), "copy", ec, false)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(service_->root(), before);
    EXPECT_TRUE(service_->isDirty());
    EXPECT_EQ(service_->kvxPath(), kvx());
    ASSERT_EQ(stages.size(), 4U);
    EXPECT_EQ(stages[1], "Copy complete closure to destination (Cancel unavailable)");
    EXPECT_EQ(lastField("service.save_project_as.success", "copied_asset_count"), "1");
    EXPECT_EQ(lastField("service.save_project_as.start", "dirty"), "true");

    ProjectService copy(paths());
    ASSERT_TRUE(copy.openProjectReadOnly(kvx("copy"), ec)) << ec.message();
    EXPECT_EQ(copy.root().projectName, "copy");
    EXPECT_FALSE(copy.root().projectUuid == before.projectUuid);
    ASSERT_EQ(copy.root().assets.size(), 1U);
    const auto& asset = copy.root().assets[0];
    EXPECT_EQ(asset.location, domain::AssetLocationKind::ProjectFiles);
    EXPECT_EQ(readText(filesDir("copy") / asset.path), bytes_);
    std::error_code listError;
    auto generations = store::listSavedRootGenerations(store::ProjectRootStore(filesDir("copy")), listError);
    std::sort(generations.begin(), generations.end());
    EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(SaveAsTest, FailedCopiesLeaveNothingAtTheTarget)
{
    std::error_code ec;
    // The target exists and may not be replaced: the copy refuses its folder.
    createClosedProject("taken");
    const auto takenShortcut = readText(kvx("taken"));
    EXPECT_FALSE(service_->saveProjectAs(kvx("taken"), "taken", ec, false));
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(lastField("service.save_project_as.fail", "reason"), "create_target_project");
    EXPECT_EQ(readText(kvx("taken")), takenShortcut);

    // A working-session file that no longer matches its reference.
    std::ofstream(service_->workingSession()->sessionDir / "assets" / "f" / "k1.qdkp", std::ios::app) << "x";
    EXPECT_FALSE(service_->saveProjectAs(kvx("copy"), "copy", ec, false));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(lastField("service.save_project_as.fail", "reason"), "validate_source_asset_closure");
    EXPECT_FALSE(sfs::exists(kvx("copy")));
    EXPECT_FALSE(sfs::exists(filesDir("copy")));

    ProjectService closed(paths());
    EXPECT_FALSE(closed.saveProjectAs(kvx("copy"), "copy", ec, false));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_seek));
}

TEST_F(SaveAsTest, ReplacementRewritesOnlyTheTargetShortcut)
{
    createClosedProject("old");
    std::error_code ec;
    const auto oldFiles = store::readProjectShortcut(kvx("old"), ec)->filesDir;
    ASSERT_TRUE(service_->saveProjectAs(kvx("old"), "old", ec, true)) << ec.message();
    const auto now = store::readProjectShortcut(kvx("old"), ec);
    ASSERT_TRUE(now.has_value()) << ec.message();
    EXPECT_NE(now->filesDir, oldFiles);
    EXPECT_NE(now->filesDir.filename().string().find("old_replacement_"), std::string::npos);
    EXPECT_TRUE(sfs::exists(oldFiles)) << "the previous files folder is kept";
    std::size_t shortcuts = 0;
    for (const auto& entry : sfs::directory_iterator(kvx().parent_path())) {
        shortcuts += entry.path().extension() == ".kvx" ? 1 : 0;
    }
    EXPECT_EQ(shortcuts, 2U) << "the candidate's own shortcut is gone";
    EXPECT_EQ(lastField("service.save_project_as.replace_success", "previous_files_retained"), "1");

    ProjectService replaced(paths());
    ASSERT_TRUE(replaced.openProjectReadOnly(kvx("old"), ec)) << ec.message();
    ASSERT_EQ(replaced.root().assets.size(), 1U);
    EXPECT_EQ(replaced.root().assets[0].id, "features.k1");
}

TEST_F(SaveAsTest, ReplacementRefusals)
{
    createClosedProject("old");
    std::error_code ec;
    const auto oldShortcut = readText(kvx("old"));

    EXPECT_FALSE(service_->saveProjectAs(kvx(), "site", ec, true)) << "the open project itself";
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));

    sfs::create_symlink(kvx("old"), kvx("link"));
    EXPECT_FALSE(service_->saveProjectAs(kvx("link"), "link", ec, true));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));

    std::ofstream(fs::temporaryPathFor(kvx("old"))) << "half";
    EXPECT_FALSE(service_->saveProjectAs(kvx("old"), "old", ec, true));
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists));
    sfs::remove(fs::temporaryPathFor(kvx("old")));

    {
        ProjectService holder(paths());
        ASSERT_TRUE(holder.openProject(kvx("old"), ec)) << ec.message();
        EXPECT_FALSE(service_->saveProjectAs(kvx("old"), "old", ec, true)) << "another writer holds the target";
        EXPECT_TRUE(ec);
        holder.closeProject(false);
    }
    EXPECT_EQ(readText(kvx("old")), oldShortcut);

    // The shortcut write fails: the candidate stays complete beside it.
    const auto target = kvx("old");
    fs::setThreadDurableWriteFaultInjector([target](std::string_view step, const sfs::path& path) {
        return step == "open" && path == target ? EIO : 0;
    });
    EXPECT_FALSE(service_->saveProjectAs(kvx("old"), "old", ec, true));
    fs::setThreadDurableWriteFaultInjector({});
    EXPECT_TRUE(ec);
    EXPECT_EQ(readText(kvx("old")), oldShortcut);
    const auto staged = lastField("service.save_project_as.replace_fail", "staged_project");
    ASSERT_TRUE(staged.has_value());
    EXPECT_TRUE(sfs::exists(*staged));
    ProjectService candidate(paths());
    EXPECT_TRUE(candidate.openProjectReadOnly(*staged, ec)) << ec.message();
}

} // namespace
} // namespace kestrivan::service_test
