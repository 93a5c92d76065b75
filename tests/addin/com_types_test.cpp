// The component-object base: GUIDs, BSTRs, objects, variants, calls by name
// and automation dates. Built for Windows too, where the types and functions
// are the system's: the same expectations hold for both.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComSupport.h"
#include "OutlookHost.h"

namespace {

// Hex digits are accepted in either case, as the lowercase "c" shows. The rejected cases are:
// empty text, missing braces, one digit short, a wrong separator and a non-hex digit.
TEST(ComGuid, RoundTripsAndRejectsMalformedText) {
  GUID g{};
  ASSERT_TRUE(GuidFromString("{F8880AF7-D574-4586-84DE-6D339EA35296}", g));
  EXPECT_EQ(GuidToString(g), "{F8880AF7-D574-4586-84DE-6D339EA35296}");
  ASSERT_TRUE(GuidFromString("{00063001-0000-0000-c000-000000000046}", g));
  EXPECT_TRUE(g == IID__Application);
  for (const char* bad : {"", "F8880AF7-D574-4586-84DE-6D339EA35296", "{F8880AF7-D574-4586-84DE-6D339EA3529}",
                          "{F8880AF7+D574-4586-84DE-6D339EA35296}", "{G8880AF7-D574-4586-84DE-6D339EA35296}"})
    EXPECT_FALSE(GuidFromString(bad, g)) << bad;
}

TEST(ComBstr, KeepsLengthEmbeddedNulsAndNullIsEmpty) {
  const char16_t text[] = {u'a', 0, u'b'};
  // The length is given explicitly so the embedded zero is kept. The allocation still adds a
  // terminator after the three characters, which the next checks read.
  BSTR s = SysAllocStringLen(OleText(text), 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  // ComBstr converts from UTF-8 and from UTF-16 input; a default ComBstr reads back as an empty
  // string.
  EXPECT_EQ(ComBstr("日历").Text(), u"日历");
  EXPECT_EQ(ComBstr(u"Tessel日历").Utf8(), "Tessel日历");
  EXPECT_EQ(ComBstr().Utf8(), "");
}

// Counts its own destruction, to see references come and go.
class Probe final : public DispatchFromTable<ComObject<_MailItem>> {
 public:
  explicit Probe(int* destroyed) : m_destroyed(destroyed) {
    // Handler for "Echo": argument 0 must read as a string, otherwise DISP_E_TYPEMISMATCH. A null
    // result pointer means the caller wants no value, so the doubled string is only built when r
    // is given.
    m_dispatch.Add("Echo", 7, [](WORD, DISPPARAMS* p, VARIANT* r) {
      std::string s;
      if (!DispArgString(p, 0, s)) return DISP_E_TYPEMISMATCH;
      if (r) {
        r->vt = VT_BSTR;
        r->bstrVal = ComBstr(s + s).Detach();
      }
      return S_OK;
    });
  }
  ~Probe() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

TEST(ComObject, QueryInterfaceAndReferenceCounts) {
  int destroyed = 0;
  {
    ComPtr<Probe> probe = MakeComObject<Probe>(&destroyed);
    EXPECT_EQ(probe->RefCount(), 1u);
    auto unk = probe.As<IUnknown>();
    auto disp = probe.As<IDispatch>();  // the dual interface's IDispatch
    auto mail = ComQuery<_MailItem>(disp.get());
    ASSERT_TRUE(unk && disp && mail);
    // The count is 4: the original pointer plus the IUnknown, IDispatch and _MailItem pointers
    // taken from it.
    EXPECT_EQ(probe->RefCount(), 4u);
    EXPECT_FALSE(probe.As<_AppointmentItem>());
    void* out = reinterpret_cast<void*>(1);
    // A failed query must clear the out pointer, which is why out starts as a non-null value.
    EXPECT_EQ(probe->QueryInterface(IID__Inspector, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Identity: IUnknown is the same pointer from every interface.
    EXPECT_EQ(ComQuery<IUnknown>(mail.get()).get(), unk.get());
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ComVariant, CopyOwnsStringsAndReferences) {
  int destroyed = 0;
  {
    ComPtr<Probe> probe = MakeComObject<Probe>(&destroyed);
    ComVariant a = ComVariant::Dispatch(probe.get());
    // Wrapping the object adds a reference, and copying the variant adds another. Assigning a
    // string to b releases its reference, and copying a string variant allocates a new BSTR.
    EXPECT_EQ(probe->RefCount(), 2u);
    ComVariant b = a;
    EXPECT_EQ(probe->RefCount(), 3u);
    b = ComVariant::String("x");
    EXPECT_EQ(probe->RefCount(), 2u);
    ComVariant c = b;
    EXPECT_NE(c.get()->bstrVal, b.get()->bstrVal);
    EXPECT_EQ(BstrToUtf8(c.get()->bstrVal), "x");
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ComDispatch, NamesIgnoreCaseAndCallsReachTheHandler) {
  int destroyed = 0;
  auto probe = MakeComObject<Probe>(&destroyed);
  ComVariant result;
  // "eCHO" matches "Echo", and the handler doubles "ab" to "abab".
  ASSERT_EQ(DispatchCall(probe.get(), "eCHO", DISPATCH_METHOD, {ComVariant::String("ab")}, result.get()), S_OK);
  ASSERT_EQ(result.vt(), VT_BSTR);
  EXPECT_EQ(BstrToUtf8(result.get()->bstrVal), "abab");
  EXPECT_EQ(DispatchCall(probe.get(), "Missing", DISPATCH_METHOD, {}), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(DispatchCall(probe.get(), "Echo", DISPATCH_METHOD, {ComVariant::Int(1)}), DISP_E_TYPEMISMATCH);
  // An id the table does not hold is rejected as DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(probe->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

struct DateCase {
  DATE value;
  int y, mo, d, h, mi, s;
};

TEST(ComDate, SplitsAutomationDatesAsTheSystemDoes) {
  // Whole days count from 1899-12-30, and the fraction is the time of day. For negative values the
  // fraction still runs forward from midnight: -1.25 is the day before, at 06:00. 86399.6 seconds
  // rounds to the next midnight, and 2958465 is the last day accepted.
  const DateCase cases[] = {
      {0.0, 1899, 12, 30, 0, 0, 0},
      {2.5, 1900, 1, 1, 12, 0, 0},
      {-1.25, 1899, 12, 29, 6, 0, 0},
      {46082.375, 2026, 3, 1, 9, 0, 0},
      {46082.0 + 86399.6 / 86400.0, 2026, 3, 2, 0, 0, 0},  // rounds into the next day
      {2958465.0, 9999, 12, 31, 0, 0, 0},
  };
  for (const DateCase& c : cases) {
    SYSTEMTIME st{};
    ASSERT_NE(VariantTimeToSystemTime(c.value, &st), 0) << c.value;
    EXPECT_EQ(st.wYear, c.y) << c.value;
    EXPECT_EQ(st.wMonth, c.mo) << c.value;
    EXPECT_EQ(st.wDay, c.d) << c.value;
    EXPECT_EQ(st.wHour, c.h) << c.value;
    EXPECT_EQ(st.wMinute, c.mi) << c.value;
    EXPECT_EQ(st.wSecond, c.s) << c.value;
  }
  SYSTEMTIME st{};
  // Both values fall outside the accepted date range, so the conversion returns 0.
  EXPECT_EQ(VariantTimeToSystemTime(3e6, &st), 0);
  EXPECT_EQ(VariantTimeToSystemTime(-7e5, &st), 0);
  // Fields are year, month, day of week and day: 29 February in a non-leap year.
  st = SYSTEMTIME{2026, 2, 0, 29, 0, 0, 0, 0};
  DATE d = 0;
#if defined(_WIN32)
  // The system's conversion carries a day past the month's end into the next
  // month; the add-in never builds such a date.
  EXPECT_NE(SystemTimeToVariantTime(&st, &d), 0);
  EXPECT_DOUBLE_EQ(d, 46082.0);  // 2026-03-01
#else
  EXPECT_EQ(SystemTimeToVariantTime(&st, &d), 0);  // not a leap year
#endif
}

}  // namespace
