/*
 * Pins the outward form of AppError. It checks each kind's JSON code and display text, the numeric
 * order of Kind, and escaping that debug applies and display does not. It also checks that kinds
 * without text drop any text given, and how errno values, std::error_code and HTTP failure text
 * become Io and Network errors.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"

using tavik::AppError;

TEST(AppErrorTest, EveryVariantSerialisesToItsCodeAndDisplayText) {
    struct Case {
        AppError error;
        const char* json;
    };
    // Each entry pairs a factory with its exact JSON. Other shows its text with no prefix, and
    // quotes, backslashes and newlines come out escaped in JSON.
    const Case cases[] = {
        {AppError::network("timeout"), R"({"code":"NETWORK","message":"network request failed: timeout"})"},
        {AppError::auth("bad password"), R"({"code":"AUTH","message":"authentication failed: bad password"})"},
        {AppError::credentials_expired(), R"({"code":"CREDENTIALS_EXPIRED","message":"credentials expired"})"},
        {AppError::tenant_not_selected(), R"({"code":"TENANT_NOT_SELECTED","message":"no organisation selected"})"},
        {AppError::keyring("locked"), R"({"code":"KEYRING","message":"secure storage error: locked"})"},
        {AppError::io("denied"), R"({"code":"IO","message":"io error: denied"})"},
        {AppError::device_not_found("E:"), R"({"code":"DEVICE_NOT_FOUND","message":"device not found: E:"})"},
        {AppError::upload("x"), R"({"code":"UPLOAD","message":"upload failed: x"})"},
        {AppError::task_not_found("t1"), R"({"code":"TASK_NOT_FOUND","message":"task not found: t1"})"},
        {AppError::cancelled(), R"({"code":"CANCELLED","message":"operation cancelled"})"},
        {AppError::config("bad"), R"({"code":"CONFIG","message":"invalid configuration: bad"})"},
        {AppError::empty_response_data(), R"({"code":"EMPTY_RESPONSE_DATA","message":"response contained no data"})"},
        {AppError::other("开始日期不能晚于结束日期"), R"({"code":"UNKNOWN","message":"开始日期不能晚于结束日期"})"},
        {AppError::network(""), R"({"code":"NETWORK","message":"network request failed: "})"},
        {AppError::other("a \"q\" \\ \n"), R"({"code":"UNKNOWN","message":"a \"q\" \\ \n"})"},
    };
    for (const auto& c : cases) {
        // debug() labels any failing case.
        EXPECT_EQ(c.error.to_json().dump(), c.json) << c.error.debug();
    }
}

TEST(AppErrorTest, DeclaredOrderIsTheVariantIndex) {
    // Kind values follow declaration order: Network is 0, Cancelled 9, and Other is last of the
    // thirteen.
    EXPECT_EQ(static_cast<int>(AppError::Kind::Network), 0);
    EXPECT_EQ(static_cast<int>(AppError::Kind::Cancelled), 9);
    EXPECT_EQ(static_cast<int>(AppError::Kind::Other), 12);
    EXPECT_EQ(AppError::kKindCount, 13);
}

TEST(AppErrorTest, TextIsKeptUnchangedInDisplayAndEscapedInDebug) {
    AppError e = AppError::keyring("say \"hi\"\\\n");
    EXPECT_EQ(e.display(), "secure storage error: say \"hi\"\\\n");
    // debug prints the kind name with the text quoted and escaped inside parentheses; a kind
    // without text prints the bare name.
    EXPECT_EQ(e.debug(), R"(Keyring("say \"hi\"\\\n"))");
    EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
    EXPECT_EQ(AppError::other("x").display(), "x");
}

TEST(AppErrorTest, VariantsWithoutTextDropAnyText) {
    // Built directly with text for a kind that carries none, the error keeps no text.
    AppError e(AppError::Kind::CredentialsExpired, "ignored");
    EXPECT_EQ(e.text(), "");
    EXPECT_EQ(e.display(), "credentials expired");
}

TEST(AppErrorTest, ConversionsKeepTheSourceText) {
    AppError io = tavik::from_io_error(ENOENT);
    EXPECT_EQ(io.kind(), AppError::Kind::Io);
    // Io text is the system message followed by the errno in parentheses, here ENOENT as error 2.
    EXPECT_EQ(io.display(), "io error: No such file or directory (os error 2)");
    AppError ec = tavik::from_io_error(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(ec.display(), "io error: Permission denied (os error 13)");
    // HTTP failure text becomes a Network error, shown after the network prefix.
    AppError net = tavik::from_http_error("Couldn't connect to server");
    EXPECT_EQ(net.to_json().dump(), R"({"code":"NETWORK","message":"network request failed: Couldn't connect to server"})");
}
