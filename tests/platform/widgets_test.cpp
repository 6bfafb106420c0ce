// The shared widget builders: what each puts on its node, the defaults an unplaced widget
// keeps and the placement of a placed one.
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "platform/engine/widgets.h"
#include "platform/world.h"

namespace kv {
namespace {

// GoogleTest builds a new fixture for each test, so both start with an empty canvas. The members
// are initialised in the order written and each uses those before it: the World, then the App,
// then the nodes.
class Widgets : public ::testing::Test {
 protected:
  World world;
  App& app = world.AddApp("phone");
  Node& root = app.engine().CreateNode("canvas");
  Node& plain = app.engine().CreateNode("plain");  // what a new node looks like

  // Compares with a live new node and not with fixed numbers, so a changed engine default does not
  // break the test, while a builder that sets its own position or size does.
  void ExpectUnplaced(const Node& n) {
    EXPECT_EQ(n.local_position(), plain.local_position()) << n.name();
    EXPECT_EQ(n.size(), plain.size()) << n.name();
  }
};

TEST_F(Widgets, UnplacedWidgetsKeepTheDefaultsOfANewNode) {
  // The reference for font size and colour: a Label that no builder has touched.
  const Label defaults_label;
  Node& panel = AddPanel(root, "panel");
  Node& view = AddView(root, "rulesView");
  Label& label = AddLabel(root, "displayName", "HELLO");
  Button& button = AddButton(root, "okButton", "OK");
  TextInput& input = AddInput(root, "numberField", "Mobile number", 10);
  Dropdown& dropdown = AddDropdown(root, "amountDropdown");
  Toggle& toggle = AddToggle(root, "tncToggle");

  // A missing component comes back as a null pointer, so the test has to stop here before reading
  // through it.
  ASSERT_NE(panel.Get<ImageView>(), nullptr);
  EXPECT_EQ(panel.Get<ImageView>()->color, Color::White());
  EXPECT_EQ(panel.Get<ImageView>()->sprite, "");
  EXPECT_TRUE(panel.visible());
  ASSERT_NE(view.Get<ImageView>(), nullptr);
  EXPECT_FALSE(view.visible()) << "a view starts hidden";
  EXPECT_EQ(label.text, "HELLO");
  EXPECT_EQ(label.font_size, defaults_label.font_size);
  EXPECT_EQ(label.color, defaults_label.color);
  // The button: panel, button and a caption child in the Label's own style.
  Node& b = button.node();
  ASSERT_NE(b.Get<ImageView>(), nullptr);
  // The caption is a node of its own under the button and is found by its name, so renaming that
  // child breaks this lookup.
  Node* caption = b.Find("Text");
  ASSERT_NE(caption, nullptr);
  ASSERT_NE(caption->Get<Label>(), nullptr);
  EXPECT_EQ(caption->Get<Label>()->text, "OK");
  EXPECT_EQ(caption->Get<Label>()->font_size, defaults_label.font_size);
  EXPECT_EQ(caption->Get<Label>()->color, defaults_label.color);
  EXPECT_EQ(input.placeholder, "Mobile number");
  EXPECT_EQ(input.max_chars, 10);
  EXPECT_TRUE(dropdown.options().empty());
  EXPECT_FALSE(toggle.is_on());

  // The names and nodes are listed in the order they were built above. A widget added to this test
  // must take the same place in both.
  const std::vector<std::pair<const char*, Node*>> made = {
      {"panel", &panel},         {"rulesView", &view},          {"displayName", &label.node()},
      {"okButton", &b},          {"numberField", &input.node()}, {"amountDropdown", &dropdown.node()},
      {"tncToggle", &toggle.node()}};
  // Seven direct children also shows that the caption hangs under the button and not under the
  // canvas. ASSERT keeps the loop from asking for children that do not exist.
  ASSERT_EQ(root.ChildCount(), made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(root.Child(i), made[i].second) << "children in the order built";
    EXPECT_EQ(made[i].second->name(), made[i].first);
    ExpectUnplaced(*made[i].second);
  }
  // The caption is checked apart from the loop because it is not a child of root.
  ExpectUnplaced(*caption);
}

TEST_F(Widgets, PlacedWidgetsSitWhereTheyAreToldWithTheirLook) {
  // Position and size are shared by the panel and the button, so the checks below can compare with
  // the same values.
  const Vec3 at{540, 1760, 0};
  const Vec2 size{180, 80};
  Node& panel = AddPanel(root, "frame", at, size, {0.2f, 0.4f, 0.6f, 1}, "Texture/frame");
  EXPECT_EQ(panel.local_position(), at);
  EXPECT_EQ(panel.size(), size);
  EXPECT_EQ(panel.Get<ImageView>()->color, Color(0.2f, 0.4f, 0.6f, 1));
  EXPECT_EQ(panel.Get<ImageView>()->sprite, "Texture/frame");

  // With a position and a size, the builder also takes the font size and colour that the short
  // form leaves to the Label's defaults.
  Label& label = AddLabel(root, "scoreLabel", {140, 1840, 0}, {240, 60}, "0", 28, Color::White());
  EXPECT_EQ(label.node().local_position(), Vec3(140, 1840, 0));
  EXPECT_EQ(label.node().size(), Vec2(240, 60));
  EXPECT_EQ(label.text, "0");
  EXPECT_EQ(label.font_size, 28);
  EXPECT_EQ(label.color, Color::White());

  // The braces hold the panel colour, the caption colour and the caption's font size, as the
  // checks below confirm.
  Button& button = AddButton(root, "leaveButton", at, size, "Leave", {{0.85f, 0.25f, 0.2f, 1}, Color::White(), 30});
  Node& b = button.node();
  EXPECT_EQ(b.local_position(), at);
  EXPECT_EQ(b.size(), size);
  EXPECT_EQ(b.Get<ImageView>()->color, Color(0.85f, 0.25f, 0.2f, 1));
  Node* caption = b.Find("Text");
  ASSERT_NE(caption, nullptr);
  // The caption's position is relative to its button, so it is 0,0,0 and not 540,1760. Its size
  // repeats the button's 180 by 80.
  EXPECT_EQ(caption->local_position(), Vec3(0, 0, 0)) << "the caption covers the button";
  EXPECT_EQ(caption->size(), size);
  EXPECT_EQ(caption->Get<Label>()->text, "Leave");
  EXPECT_EQ(caption->Get<Label>()->color, Color::White());
  EXPECT_EQ(caption->Get<Label>()->font_size, 30);
}

}  // namespace
}  // namespace kv
