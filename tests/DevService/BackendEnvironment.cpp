// The suite runs once per records backend (see CMakeLists.txt); on PostgreSQL it needs the test
// cluster, and without one every test skips with the reason.

#include "tests/Support/DevServiceProcess.hpp"

#include <gtest/gtest.h>

namespace {

class BackendEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        using zarvo::testing::RecordsBackend;
        if (zarvo::testing::backendFromEnvironment() == RecordsBackend::postgres &&
            zarvo::testing::testPostgres().empty()) {
            GTEST_SKIP() << "no PostgreSQL cluster for the tests (ZARVO_TEST_POSTGRES is unset; scripts/test "
                            "starts one when PostgreSQL is installed)";
        }
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new BackendEnvironment);

}  // namespace
