// Four members of one group over the host air, which a test parts into two
// sides and heals; a fifth device may be at hand to join on one side. Wi-Fi Direct is the only air (BLE and the relay are
// reported down), so what one side sends the other while they are parted
// waits in its outbox, and flows when the heal reconnects them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_mesh.h"

namespace velkor::ffi::testing {

class PartedGroupMesh : public ::testing::Test {
 protected:
  // a, b, c and d (in bytewise order of their addresses) have met each
  // other; a made the group, invited the others and made c an admin too.
  void SetUp() override {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      HostNode& added = mesh.add_mls_node();
      EXPECT_TRUE(added.api->ble_status_changed(false).has_value());
      EXPECT_TRUE(added.api->internet_status_changed(false).has_value());
      ids.push_back(added.user_id);
    }
    std::sort(ids.begin(), ids.end());
    a = ids[0];
    b = ids[1];
    c = ids[2];
    d = ids[3];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) mesh.link_wifi(ids[i], ids[j]);
    }
    mesh.settle();
    group = mesh.form_group(a, {b, c, d});
    ASSERT_FALSE(group.empty());
    auto promoted = api(a).set_member_role(group, c, "admin");
    ASSERT_TRUE(promoted.has_value()) << promoted.error().display();
    mesh.settle();
    for (const std::string& member : all()) {
      ASSERT_EQ(members_on(member), all()) << member;
      mesh.node(member).events->clear();
    }
  }

  std::vector<std::string> all() const { return {a, b, c, d}; }
  VelkorApi& api(const std::string& member) { return *mesh.node(member).api; }

  // A fifth device that has met the four and is not in the group.
  std::string add_outsider() {
    HostNode& added = mesh.add_mls_node();
    EXPECT_TRUE(added.api->ble_status_changed(false).has_value());
    EXPECT_TRUE(added.api->internet_status_changed(false).has_value());
    for (const std::string& member : all()) mesh.link_wifi(added.user_id, member);
    mesh.settle();
    return added.user_id;
  }

  // The hosts report every Wi-Fi Direct link across the cut gone; {a, b} |
  // {c, d} unless told otherwise.
  void part(std::vector<std::string> left, std::vector<std::string> right) {
    for (const std::string& l : left) {
      for (const std::string& r : right) mesh.unlink_wifi(l, r);
    }
    cut_ = {std::move(left), std::move(right)};
  }
  void part() { part({a, b}, {c, d}); }
  // The links across the cut come back, and what waited flows.
  void heal() {
    for (const std::string& l : cut_.first) {
      for (const std::string& r : cut_.second) mesh.link_wifi(l, r);
    }
    mesh.settle();
  }

  // The member's roster of the group in bytewise order; empty when it does
  // not hold the group.
  std::vector<std::string> members_on(const std::string& member) {
    auto info = api(member).get_group_info(group);
    if (!info || !*info) return {};
    std::vector<std::string> members = (*info)->members;
    std::sort(members.begin(), members.end());
    return members;
  }
  std::optional<std::string> name_on(const std::string& member) {
    auto info = api(member).get_group_info(group);
    return info && *info ? (*info)->name : std::nullopt;
  }
  std::map<std::string, std::string> roles_on(const std::string& member) {
    auto roles = api(member).get_group_roles(group);
    EXPECT_TRUE(roles.has_value()) << member;
    return roles.value_or(std::map<std::string, std::string>{});
  }

  HostMesh mesh;
  std::string a, b, c, d;
  std::string group;

 private:
  std::pair<std::vector<std::string>, std::vector<std::string>> cut_;
};

}  // namespace velkor::ffi::testing
