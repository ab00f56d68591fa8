// Windows identity classification from arbitrary version facts.
#include "fuzz_check.h"
#include "os_classify.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    OS_FACTS f;
    f.bHaveFull = in.ConsumeBool();
    // The small ranges make each platform id from 0 to 4 and each major version up to 12 come up
    // often; the minor version is either one of six listed values or any 32-bit one.
    f.nPlatformId = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    f.nMajor = in.ConsumeIntegralInRange<uint32_t>(0, 12);
    f.nMinor =
        in.ConsumeBool() ? in.PickValueInArray({0u, 1u, 2u, 3u, 10u, 90u}) : in.ConsumeIntegral<uint32_t>();
    f.chCsd1 = in.ConsumeIntegral<char16_t>();
    f.wSuiteMask = in.ConsumeIntegral<uint16_t>();
    f.wProductType = in.ConsumeIntegral<uint8_t>();
    f.wMachineArch = in.ConsumeIntegral<uint16_t>();
    f.wProcessArch = in.ConsumeIntegral<uint16_t>();
    f.nProductInfo = in.ConsumeIntegral<uint32_t>();
    f.bServerR2 = in.ConsumeBool();
    f.bRegistryRead = in.ConsumeBool();
    // The remaining bytes become the registry product type, with each byte widened to one
    // character.
    const std::string raw = in.ConsumeRemainingBytesAsString();
    f.csRegistryProductType.assign(raw.begin(), raw.end());

    OS_CODES codes;
    // Presetting -7 proves that ClassifyOs writes all three codes, even on failure.
    codes.nOsVer = codes.nOsProduct = codes.nBits = -7; // stale values must not survive
    const bool ok = ClassifyOs(f, codes);

    // Indexed by nOsVer: codes 2, 3, 5 and 15 are marked false and must never be produced.
    static const bool kVersionGiven[21] = {true, true,  false, false, true, false, true,
                                           true, true,  true,  true,  true, true,  true,
                                           true, false, true,  true,  true, true,  true};
    FUZZ_CHECK(codes.nOsVer >= 0 && codes.nOsVer <= 20 && kVersionGiven[codes.nOsVer]);
    FUZZ_CHECK(codes.nOsProduct >= 0 && codes.nOsProduct <= 19);
    // The bits code follows from the process architecture alone.
    FUZZ_CHECK(codes.nBits == BitsFromArchitecture(f.wProcessArch));
    FUZZ_CHECK(codes.nBits >= 0 && codes.nBits <= 2);
    // Only the NT registry fallback can fail, and only when the value was not read.
    if (!ok)
        FUZZ_CHECK(f.nPlatformId == 2 && !f.bHaveFull && !f.bRegistryRead);
    // Editions belong to NT alone.
    if (f.nPlatformId != 2)
        FUZZ_CHECK(codes.nOsProduct == 0);

    // A second run into fresh codes must agree, so the result depends only on the facts and no
    // state is kept between calls.
    OS_CODES again;
    FUZZ_CHECK(ClassifyOs(f, again) == ok);
    FUZZ_CHECK(again.nOsVer == codes.nOsVer && again.nOsProduct == codes.nOsProduct &&
               again.nBits == codes.nBits);
    return 0;
}
