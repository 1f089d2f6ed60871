// NativeSetApplicationActivationPolicy and NativeDialogsMessageBox.
#include "LeakCheck.h"
#include "MacShim.h"

#include <AppKit/AppKit.h>
#include <MacPlatform/Control.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace control = macplatform::control;

namespace {

class ActivationPolicyTest : public macshim_test::LeakCheckedTest {};

TEST_F(ActivationPolicyTest, PoliciesMapToAppKitValues) {
  struct Case {
    int32_t policy;
    long set;
  } cases[] = {{0, NSApplicationActivationPolicyRegular},    {1, NSApplicationActivationPolicyAccessory},
               {2, NSApplicationActivationPolicyProhibited}, {3, NSApplicationActivationPolicyRegular},
               {-1, NSApplicationActivationPolicyRegular},   {INT_MIN, NSApplicationActivationPolicyRegular}};
  for (const Case &c : cases) {
    control::setActivationPolicyAnswer(true);
    // Start from a policy the case does not set, so that a missing call shows.
    ASSERT_TRUE(NSApp->setActivationPolicy(c.set == 1 ? NSApplicationActivationPolicyProhibited
                                                      : NSApplicationActivationPolicyAccessory));
    EXPECT_TRUE(NativeSetApplicationActivationPolicy(c.policy)) << c.policy;
    EXPECT_EQ(control::lastActivationPolicyRequest(), c.set) << c.policy;
    EXPECT_EQ(control::activationPolicy(), c.set) << c.policy;
  }
}

TEST_F(ActivationPolicyTest, RefusalAndAbsentApplicationGiveFalse) {
  control::setActivationPolicyAnswer(false);
  EXPECT_FALSE(NativeSetApplicationActivationPolicy(1));
  EXPECT_EQ(control::lastActivationPolicyRequest(), 1);
  EXPECT_EQ(control::activationPolicy(), NSApplicationActivationPolicyRegular);

  control::reset();
  control::setApplicationPresent(false);
  EXPECT_FALSE(NativeSetApplicationActivationPolicy(2));
  EXPECT_EQ(control::activationPolicyCalls(), 0u);
  EXPECT_FALSE(control::applicationPresent());  // the library does not make one
}

class MessageBoxTest : public macshim_test::LeakCheckedTest {
 protected:
  void answerWith(control::AlertAnswer answer) {
    control::setAlertResponder([answer](const control::AlertShown &) { return answer; });
  }
};

TEST_F(MessageBoxTest, IconsMapToAlertLevels) {
  struct Case {
    int32_t icon;
    CFOptionFlags level;
  } cases[] = {{0, kCFUserNotificationPlainAlertLevel},   {1, kCFUserNotificationNoteAlertLevel},
               {2, kCFUserNotificationCautionAlertLevel}, {3, kCFUserNotificationStopAlertLevel},
               {4, kCFUserNotificationPlainAlertLevel},   {7, kCFUserNotificationPlainAlertLevel},
               {-1, kCFUserNotificationPlainAlertLevel}};
  answerWith(control::AlertAnswer::respond(kCFUserNotificationAlternateResponse));
  for (const Case &c : cases) {
    EXPECT_EQ(NativeDialogsMessageBox("Caption", "Text", c.icon, "OK", nullptr, nullptr), kMessageBoxAlternate);
    auto shown = control::lastAlert();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->flags, c.level) << "icon " << c.icon;  // the level alone
    EXPECT_EQ(shown->timeout, 0.0);
    EXPECT_FALSE(shown->iconURL || shown->soundURL || shown->localizationURL);
    EXPECT_EQ(shown->header, "Caption");
    EXPECT_EQ(shown->message, "Text");
  }
}

TEST_F(MessageBoxTest, ButtonTitlesPassAsGiven) {
  using Title = std::optional<std::string>;
  struct Case {
    const char *defaultTitle, *alternateTitle, *otherTitle;
    Title shownDefault, shownAlternate, shownOther;
  } cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
      {"OK", nullptr, nullptr, "OK", std::nullopt, std::nullopt},
      {"", nullptr, nullptr, "", std::nullopt, std::nullopt},
      {"Yes", "No", nullptr, "Yes", "No", std::nullopt},
      {"Save", "Discard", "Cancel", "Save", "Discard", "Cancel"},
      {nullptr, nullptr, "Other", std::nullopt, std::nullopt, "Other"},
  };
  answerWith(control::AlertAnswer::respond(kCFUserNotificationDefaultResponse));
  for (const Case &c : cases) {
    EXPECT_EQ(
        NativeDialogsMessageBox("C", "T", kMessageBoxIconInformation, c.defaultTitle, c.alternateTitle, c.otherTitle),
        kMessageBoxDefault);
    auto shown = control::lastAlert();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->defaultButton, c.shownDefault);
    EXPECT_EQ(shown->alternateButton, c.shownAlternate);
    EXPECT_EQ(shown->otherButton, c.shownOther);
  }
}

TEST_F(MessageBoxTest, ResponseComesBackAsItsLow32Bits) {
  struct Case {
    control::AlertAnswer answer;
    int32_t result;
  } cases[] = {
      {control::AlertAnswer::respond(0), kMessageBoxDefault},
      {control::AlertAnswer::respond(1), kMessageBoxAlternate},
      {control::AlertAnswer::respond(2), kMessageBoxOther},
      {control::AlertAnswer::respond(3), kMessageBoxCancel},
      {control::AlertAnswer::respond(0x100000002ul), kMessageBoxOther},
      {control::AlertAnswer::fail(-1), kMessageBoxCancel},
      {control::AlertAnswer::fail(5), kMessageBoxCancel},
  };
  for (const Case &c : cases) {
    answerWith(c.answer);
    EXPECT_EQ(NativeDialogsMessageBox("C", "T", kMessageBoxIconNone, "A", "B", "C"), c.result)
        << "error " << c.answer.error << " response " << c.answer.response;
  }
}

TEST_F(MessageBoxTest, FailuresNeverReadAsConsent) {
  answerWith(control::AlertAnswer::respond(kCFUserNotificationDefaultResponse));
  struct Case {
    const char *what;
    const char *caption, *text, *defaultTitle;
  } cases[] = {
      {"NULL caption", nullptr, "T", "OK"},
      {"NULL text", "C", nullptr, "OK"},
      {"caption not UTF-8", "\xff", "T", "OK"},
      {"button not UTF-8", "C", "T", "\xc3"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(NativeDialogsMessageBox(c.caption, c.text, kMessageBoxIconNone, c.defaultTitle, nullptr, nullptr),
              kMessageBoxCancel)
        << c.what;
  }
  EXPECT_EQ(control::alertCount(), 0u);

  // An alert that cannot be shown at all.
  control::setAlertResponder(nullptr);
  EXPECT_EQ(NativeDialogsMessageBox("C", "T", kMessageBoxIconNone, "OK", nullptr, nullptr), kMessageBoxCancel);
  control::failCall("CFUserNotificationDisplayAlert", 0, 1);
  answerWith(control::AlertAnswer::respond(kCFUserNotificationDefaultResponse));
  EXPECT_EQ(NativeDialogsMessageBox("C", "T", kMessageBoxIconNone, "OK", nullptr, nullptr), kMessageBoxCancel);
}

}  // namespace
