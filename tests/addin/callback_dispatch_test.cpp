// The ribbon callbacks as the mail client calls them: by name and DISPID
// through IDispatch, with the arguments checked and nothing thrown by a
// callback crossing the call. Built for Windows too.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CallbackInterface.h"
#include "ComSupport.h"

namespace {

// A test double whose IDispatch methods forward to the shared CallbackGetIDsOfNames and
// CallbackInvoke under test; each callback records its name and control, and throws when fail is
// set.
class Callbacks final : public ComObject<ICallbackInterface> {
 public:
  std::vector<std::string> calls;
  IDispatch* control = nullptr;
  bool fail = false;

  // No type information is offered, so name and argument lookup rely only on the callback table.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return CallbackGetIDsOfNames(names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT* argErr) override {
    return CallbackInvoke(this, id, flags, params, result, argErr);
  }
  // The out parameters are written before Record, so a throwing call has already set them; test
  // 699 checks that none of this reaches the caller's result.
  HRESULT STDMETHODCALLTYPE OnGetCreateConfImage(IDispatch* c, IPictureDisp** out) override {
    *out = nullptr;
    return Record("OnGetCreateConfImage", c);
  }
  HRESULT STDMETHODCALLTYPE OnCreateConf(IDispatch* c) override { return Record("OnCreateConf", c); }
  HRESULT STDMETHODCALLTYPE OnChangeConf(IDispatch* c) override { return Record("OnChangeConf", c); }
  HRESULT STDMETHODCALLTYPE onRibbonDlgBoxClk(IDispatch* c) override { return Record("onRibbonDlgBoxClk", c); }
  HRESULT STDMETHODCALLTYPE OnRibbonLoad(IDispatch* c) override { return Record("OnRibbonLoad", c); }
  HRESULT STDMETHODCALLTYPE OnChgConfGetEnabled(IDispatch* c, LONG* out) override {
    *out = 1;
    return Record("OnChgConfGetEnabled", c);
  }
  HRESULT STDMETHODCALLTYPE OnGetVisible(IDispatch* c, LONG* out) override {
    *out = 1;
    return Record("OnGetVisible", c);
  }

 private:
  HRESULT Record(const char* name, IDispatch* c) {
    if (fail) throw std::runtime_error("callback failed");
    calls.push_back(name);
    control = c;
    return S_OK;
  }
};

HRESULT InvokeWith(IDispatch* target, DISPID id, std::vector<ComVariant> args, VARIANT* result = nullptr,
                   UINT* argErr = nullptr, WORD flags = DISPATCH_METHOD) {
  std::vector<VARIANT> reversed(args.size());
  // IDispatch expects arguments last-first, so the first argument is placed at the end; the
  // VARIANTs are bitwise copies, and args keeps ownership through the call.
  for (std::size_t i = 0; i < args.size(); ++i) reversed[args.size() - 1 - i] = *args[i].get();
  // No arguments means a null array with count 0, not a pointer to an empty vector.
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, argErr);
}

TEST(CallbackDispatch, NamesGiveTheirDispidsAndParameterPositions) {
  auto callbacks = MakeComObject<Callbacks>();
  for (const CallbackMethod& m : kCallbackMethods) {
    std::u16string name = Utf8ToOle(m.name);
    // Every callback name is upper-cased before lookup, so the match must ignore case.
    for (char16_t& c : name) c = static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c);  // any case
    LPOLESTR names[1] = {OleText(name.data())};
    DISPID id = 0;
    ASSERT_EQ(callbacks->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << m.name;
    EXPECT_EQ(id, m.dispid) << m.name;
  }
  std::u16string method = u"OnChgConfGetEnabled", param = u"isEnable", other = u"nothing";
  LPOLESTR names[3] = {OleText(method.data()), OleText(param.data()), OleText(other.data())};
  DISPID ids[3] = {};
  // One unknown name fails the whole call, yet the known method gets dispid 6 and its parameter
  // "isEnable" position 1, while the unknown one gets DISPID_UNKNOWN.
  EXPECT_EQ(callbacks->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 6);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
  EXPECT_EQ(callbacks->GetIDsOfNames(IID_NULL, names + 2, 1, 0, ids), DISP_E_UNKNOWNNAME);
  // A null output array is refused instead of written through.
  EXPECT_EQ(callbacks->GetIDsOfNames(IID_NULL, names, 1, 0, nullptr), E_POINTER);
}

TEST(CallbackDispatch, CallsReachTheMethodsAndBadCallsAreRefused) {
  auto callbacks = MakeComObject<Callbacks>();
  auto control = MakeComObject<Callbacks>();
  IDispatch* controlDispatch = static_cast<IDispatch*>(control.get());
  ComVariant result;
  // Dispid 6 is OnChgConfGetEnabled, whose LONG out parameter comes back as a VT_I4 result of 1.
  ASSERT_EQ(InvokeWith(callbacks.get(), 6, {ComVariant::Dispatch(controlDispatch)}, result.get()), S_OK);
  EXPECT_EQ(callbacks->calls.back(), "OnChgConfGetEnabled");
  EXPECT_EQ(callbacks->control, controlDispatch);
  ASSERT_EQ(result.vt(), VT_I4);
  EXPECT_EQ(result.get()->lVal, 1);
  // An object handed as IUnknown reaches the method as its IDispatch.
  ComVariant asUnknown;
  asUnknown.get()->vt = VT_UNKNOWN;
  asUnknown.get()->punkVal = static_cast<IUnknown*>(controlDispatch);
  // Setting punkVal directly takes no reference, so one is added here for the variant to hold.
  controlDispatch->AddRef();
  ASSERT_EQ(InvokeWith(callbacks.get(), 2, {asUnknown}), S_OK);
  EXPECT_EQ(callbacks->calls.back(), "OnCreateConf");
  EXPECT_EQ(callbacks->control, controlDispatch);

  // None of the refused calls below may reach a callback, which the last check confirms by the
  // unchanged count.
  const std::size_t made = callbacks->calls.size();
  UINT argErr = 99;
  EXPECT_EQ(InvokeWith(callbacks.get(), 2, {ComVariant::String("CustomButton")}, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  // argErr is set to 0, the position of the string given where a dispatch object is needed.
  EXPECT_EQ(argErr, 0u);
  EXPECT_EQ(InvokeWith(callbacks.get(), 2, {}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(InvokeWith(callbacks.get(), 2, {ComVariant::Dispatch(controlDispatch), ComVariant::Int(1)}),
            DISP_E_BADPARAMCOUNT);
  // Dispid 8 names no callback, and a property put to a real callback is refused the same way.
  EXPECT_EQ(InvokeWith(callbacks.get(), 8, {ComVariant::Dispatch(controlDispatch)}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(InvokeWith(callbacks.get(), 2, {ComVariant::Dispatch(controlDispatch)}, nullptr, nullptr,
                       DISPATCH_PROPERTYPUT),
            DISP_E_MEMBERNOTFOUND);
  // Null parameters are refused with E_INVALIDARG, not dereferenced.
  EXPECT_EQ(callbacks->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(callbacks->calls.size(), made);
}

// For every callback, an exception thrown in it is caught at the dispatch boundary, turned into
// DISP_E_EXCEPTION, and the result stays empty.
TEST(CallbackDispatch, ACallbackThatThrowsEndsAsAnException) {
  auto callbacks = MakeComObject<Callbacks>();
  auto control = MakeComObject<Callbacks>();
  callbacks->fail = true;
  for (const CallbackMethod& m : kCallbackMethods) {
    ComVariant result;
    EXPECT_EQ(InvokeWith(callbacks.get(), m.dispid, {ComVariant::Dispatch(static_cast<IDispatch*>(control.get()))},
                         result.get()),
              DISP_E_EXCEPTION)
        << m.name;
    EXPECT_EQ(result.vt(), VT_EMPTY) << m.name;
  }
}

}  // namespace
