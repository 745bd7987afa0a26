// An account's stored bytes, kept beside the account as its items change.

#include "DevService/Database.hpp"
#include "DevService/ServiceState.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;
using zarvo::devservice::Database;

class UsageTest : public ::testing::Test {
  protected:
    // The process id in the name keeps test programs running at the same time out of each other's
    // database. The folder must exist before the database in it is opened.
    UsageTest() : folder(fs::temp_directory_path() / ("usage-" + std::to_string(::getpid()))) {
        fs::create_directories(folder);
        db.emplace(folder / "service.db");
        zarvo::devservice::migrate(*db);
        // Two accounts, so that a change to one can be seen to leave the other's total alone.
        for (const char* id : {"a", "b"})
            db->run(
                "INSERT INTO accounts (id, email, email_key, pw_salt, pw_hash, pw_cost, quota_bytes, "
                "plan_id, "
                "created_at) VALUES (?, ?, ?, '', '', 1, 1000000, 'free', 0)",
                {id, id, id});
    }
    ~UsageTest() override {
        // The database is closed before its folder is removed.
        db.reset();
        fs::remove_all(folder);
    }
    // The id serves as the name too, so items added under the same parent do not clash.
    void add(const std::string& id, const std::string& account, std::int64_t bytes) {
        db->run(
            "INSERT INTO items (id, account_id, parent_id, name, name_key, kind, stored_size, "
            "content_version, "
            "metadata_version, created_at, modified_at, seq) VALUES (?, ?, 'root', ?, ?, 'file', ?, 1, 1, 0, "
            "0, 0)",
            {id, account, id, id, bytes});
    }
    // What the kept total must equal: the bytes of the account's items not deleted.
    std::int64_t counted(const std::string& account) {
        // SUM over no rows is NULL in SQL; COALESCE makes it 0 for an account without items.
        return db
            ->one("SELECT COALESCE(SUM(stored_size), 0) FROM items WHERE account_id = ? AND deleted = 0",
                  {account})
            ->integer(0);
    }
    std::int64_t kept(const std::string& account) {
        auto row = db->one("SELECT used_bytes FROM account_usage WHERE account_id = ?", {account});
        // An account may have no usage row, which counts as 0 bytes.
        return row ? row->integer(0) : 0;
    }

    fs::path folder;
    // Optional so that it can be opened after the folder is made and closed before it is removed.
    std::optional<Database> db;
};

TEST_F(UsageTest, TheKeptTotalFollowsEveryChangeOfAnItem) {
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // The steps build on each other. Account a goes 100, 150, 150, 350, 300, 300, 360, 60, 60, 0,
    // 0, and b holds 7 from the third step on.
    const Step steps[] = {
        {"add", [&] { add("x", "a", 100); }},
        {"add another", [&] { add("y", "a", 50); }},
        {"add to another account", [&] { add("z", "b", 7); }},
        {"replace contents", [&] { db->run("UPDATE items SET stored_size = 300 WHERE id = 'x'"); }},
        {"trash", [&] { db->run("UPDATE items SET deleted = 1 WHERE id = 'y'"); }},
        {"change a trashed one", [&] { db->run("UPDATE items SET stored_size = 60 WHERE id = 'y'"); }},
        {"restore", [&] { db->run("UPDATE items SET deleted = 0 WHERE id = 'y'"); }},
        {"purge", [&] { db->run("UPDATE items SET deleted = 1, stored_size = 0 WHERE id = 'x'"); }},
        {"add deleted",
         [&] {
             add("w", "a", 5);
             db->run("UPDATE items SET deleted = 1 WHERE id = 'w'");
         }},
        {"remove rows", [&] { db->run("DELETE FROM items WHERE id IN ('y', 'w')"); }},
        {"rename", [&] { db->run("UPDATE items SET name = 'q' WHERE id = 'z'"); }},
    };
    // The steps write to items only, so the kept total has to follow by itself. Both accounts are
    // compared after each step, and the trace names the step where they part.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(kept("a"), counted("a"));
        EXPECT_EQ(kept("b"), counted("b"));
    }
}

}  // namespace
