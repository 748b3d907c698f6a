// A desktop whose service is the fake one over HTTPS, its test authority
// trusted for as long as the test runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "desktop/tests/harness.hpp"
#include "testing/fake_service.hpp"
#include "testing/test_ca.hpp"
#include "transport/http.hpp"

namespace quillmere::desktop::testing {

class WithHttpsService : public ::testing::Test {
protected:
    void SetUp() override {
        transport::set_extra_ca_file(quillmere::testing::test_pki().ca_file);
        quillmere::testing::FakeServiceOptions o;
        o.tls = true;
        auto s = quillmere::testing::FakeService::start(o);
        ASSERT_TRUE(s) << s.error().message();
        service = std::move(*s);
        h.env().settings.api_base_url = service->base_url();
    }
    void TearDown() override { transport::set_extra_ca_file(""); }

    Harness h;
    std::unique_ptr<quillmere::testing::FakeService> service;
};

}  // namespace quillmere::desktop::testing
