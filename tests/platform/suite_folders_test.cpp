// Every suite runs with a home and XDG folders of its own (made by tests/support/suite_env.py,
// through which ctest starts each suite), so the program's folders never resolve to the runner's
// home, nor to a folder another suite running beside it uses.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/app_dirs.hpp"

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(SuiteFolders, HomeAndXdgFoldersAreTheSuitesOwn) {
    const fs::path home = env("HOME");
    ASSERT_TRUE(home.is_absolute()) << "HOME=" << home << " (run the suite through ctest)";
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_NE(fs::weakly_canonical(home), fs::weakly_canonical(pw->pw_dir)) << "the suite runs in the runner's home";

    const fs::path root = home.parent_path();
    struct Case {
        const char* variable;
        const char* folder;
    };
    for (const Case& c : {Case{"XDG_DATA_HOME", "data"}, Case{"XDG_CONFIG_HOME", "config"}, Case{"XDG_CACHE_HOME", "cache"},
                          Case{"XDG_STATE_HOME", "state"}, Case{"XDG_RUNTIME_DIR", "runtime"}}) {
        SCOPED_TRACE(c.variable);
        EXPECT_EQ(fs::path(env(c.variable)), root / c.folder);
        EXPECT_TRUE(fs::is_directory(root / c.folder));
    }
    EXPECT_EQ(tavik::platform::default_data_dir(), root / "data" / tavik::platform::kAppIdentifier);
    EXPECT_EQ(tavik::platform::default_cache_dir(), root / "cache");
}

}  // namespace
