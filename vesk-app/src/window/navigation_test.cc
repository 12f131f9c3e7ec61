/*
 * Table tests for the window's address rules, its title and its download paths. They run on plain
 * strings and a made-up set of taken paths, so no browser is started and no disk is touched. The
 * sign-in and production origins come from the build's own constants, while the other addresses
 * are literals chosen to sit just inside or just outside a rule.
 */
#include "window/navigation.h"

#include <set>

#include <gtest/gtest.h>

#include "config/config.h"

namespace vesk {
namespace {

TEST(UrlOrigin, CutsAtTheFirstSlashAfterTheScheme) {
  struct Case {
    std::string_view address, origin;
  };
  const Case cases[] = {
      {"https://app.x/page?q", "https://app.x"},
      {"https://app.x?q", "https://app.x?q"},
      {"https://app.x:443/p", "https://app.x:443"},
      {"https://app.x/", "https://app.x"},
      {"about:blank", "about:blank"},
      {"data:text/html,<b>x</b>", "data:text"},
      {"mailto:someone@x", "mailto:someone@x"},
      {"app.x/page", "app.x"},
      {"https://", "https://"},
      {"", ""},
      // Only the first "://" counts.
      {"https://a.x/?u=http://b.y/", "https://a.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.address), c.origin) << c.address;
}

TEST(NavigationRules, KeepTheApplicationItsSignInAndBrowserPages) {
  // Rows built on these constants hold only while each is a bare origin: with a "/" after the
  // host, url_origin would cut the address shorter than the constant and the row would fail.
  const std::string sign_in(kSignInOrigins[0]);
  const std::string sign_in_2(kSignInOrigins[1]);
  struct Case {
    std::string app, address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.x", "https://app.x/invoices?id=1", true},
      {"https://app.x", "https://app.x", true},
      {"https://app.x", "https://auth.x/login", true},
      {"https://app.x", "https://app.x:443/page", false},
      {"https://app.x", "http://app.x/page", false},
      {"https://app.x", "https://auth.x:443/login", false},
      {"https://app.x", "HTTPS://APP.X/", false},
      {"https://app.x", "https://other.y/", false},
      {"https://app.x", "https://app.x.evil.y/", false},
      {"https://apple.y", "https://authle.y/", true},
      {"https://myapp.x", "https://auth.x/", false},
      {"http://localhost:3000", "http://localhost:3000/p", true},
      {"http://localhost:3000", "http://authlocalhost:3000/", false},
      {"http://localhost:3000", "http://localhost:3001/", false},
      {"https://app.x", sign_in + "/oauth2/authorize?x=1", true},
      {"https://app.x", sign_in_2 + "/", true},
      {"https://app.x", "about:blank", true},
      {"https://app.x", "blob:https://app.x/0b1c", true},
      {"https://app.x", "data:text/html,hi", true},
      {"https://app.x", "javascript:alert(1)", false},
      {"https://app.x", "file:///etc/passwd", false},
      {"https://app.x", "ABOUT:blank", false},
      {"https://app.x", "mailto:someone@x", false},
      // An application origin without "://" has no sibling.
      {"app.x", "app.x/page", true},
      {"app.x", "auth.x/page", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_navigation_allowed(c.app, c.address), c.allowed) << c.app << " -> " << c.address;
  }
}

TEST(NavigationRules, OnlyWebAndMailAddressesLeaveForTheDesktop) {
  struct Case {
    std::string_view address;
    bool outside;
  };
  // This rule is separate from the navigation rule. A mailto: address is refused by the window yet
  // may leave it, about:blank is the reverse, and file: or javascript: addresses pass neither, so
  // they go nowhere.
  const Case cases[] = {
      {"https://other.y/", true},     {"http://other.y/", true},   {"mailto:someone@x", true},
      {"HTTPS://APP.X/", false},      {"Mailto:x@y", false},       {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},  {"ftp://x/", false},         {"-h", false},
      {"about:blank", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_open_outside(c.address), c.outside) << c.address;
}

TEST(WindowTitle, NamesTestDeploymentsAsSuch) {
  const std::string production(kProductionOrigin);
  EXPECT_EQ(window_title(production), "Lumivane Vesk");
  EXPECT_EQ(window_title(production + "/start?x=1"), "Lumivane Vesk");
  EXPECT_EQ(window_title(production + "/"), "Lumivane Vesk");
  EXPECT_EQ(window_title("http://localhost:3000"), "Lumivane Vesk \u2014 TEST");
  // The port stays in the origin, so the text no longer equals kProductionOrigin.
  EXPECT_EQ(window_title(production + ":443"), "Lumivane Vesk \u2014 TEST");
  EXPECT_EQ(window_title(""), "Lumivane Vesk \u2014 TEST");
}

TEST(DownloadDestination, MovesIntoTheProfilesDownloadsWhenSet) {
  struct Case {
    std::string proposed;
    std::optional<std::string> profile;
    std::string destination;
  };
  // "/tmp/dir/" has an empty file name because of its trailing slash, so it stays as proposed even
  // with a profile set, as do "." and "..".
  const Case cases[] = {
      {"/tmp/report.pdf", "/home/shop", "/home/shop/Downloads/report.pdf"},
      {"/tmp/report.pdf", std::nullopt, "/tmp/report.pdf"},
      {"/home/shop/Preuzimanja/a b.txt", "/p", "/p/Downloads/a b.txt"},
      {"/tmp/dir/", "/home/shop", "/tmp/dir/"},
      {"/tmp/..", "/home/shop", "/tmp/.."},
      {"/tmp/.", "/home/shop", "/tmp/."},
      {"", "/home/shop", ""},
      {"report.pdf", "/home/shop", "/home/shop/Downloads/report.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_destination(c.proposed, c.profile), std::filesystem::path(c.destination)) << c.proposed;
  }
}

TEST(DownloadDestination, FirstFreePathNumbersTakenNames) {
  std::set<std::filesystem::path> taken;
  // Captured by reference, so each new value of taken below changes what the next call sees as
  // existing.
  auto exists = [&](const std::filesystem::path& p) { return taken.contains(p); };
  EXPECT_EQ(first_free_path("/d/report.pdf", exists), "/d/report.pdf");
  taken = {"/d/report.pdf", "/d/report (1).pdf"};
  EXPECT_EQ(first_free_path("/d/report.pdf", exists), "/d/report (2).pdf");
  taken = {"/d/README"};
  EXPECT_EQ(first_free_path("/d/README", exists), "/d/README (1)");
  // stem() is "a.tar" and extension() is ".gz", since only the last dot splits the name; the
  // number lands between them.
  taken = {"/d/a.tar.gz"};
  EXPECT_EQ(first_free_path("/d/a.tar.gz", exists), "/d/a.tar (1).gz");
  // Nothing is ever free here, so the loop runs through 999 candidates and the path comes back
  // unchanged.
  auto always = [](const std::filesystem::path&) { return true; };
  EXPECT_EQ(first_free_path("/d/x.txt", always), "/d/x.txt");
}

}  // namespace
}  // namespace vesk
