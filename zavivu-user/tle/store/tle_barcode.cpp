/*
 * Makes the barcodes of new tapes and tidies those that were given. GetNewBarCode picks one of
 * three forms, builds it in a local buffer with the conversion routines below, and copies it out
 * only when it fits, so the caller gets a whole barcode or an empty one. TLECopyBarCode and
 * TLEVolTagNormalise serve fixed fields instead and zero everything after the text.
 */
#include "tle_barcode.h"

#include <cstdio>
#include <cstring>

#include "tle_log.h"

namespace {

constexpr size_t kMaxBarCode = TLE_BARCODE_LEN - 1;
// 36^12 is about 4.7e18, less than 2^64 at about 1.8e19, so a thirteenth digit can be needed.
constexpr int kMaxDigits = 13;  // of a 64-bit number in base 36

}  // namespace

void TLECopyBarCode(char *sDst, const char *sSrc) {
    size_t n = sSrc ? strnlen(sSrc, kMaxBarCode) : 0;
    // memmove because source and destination may be the same field. At most 12 characters are
    // copied, which leaves at least one zero byte behind them.
    if (n) memmove(sDst, sSrc, n);
    memset(sDst + n, 0, TLE_BARCODE_LEN - n);
}

bool TLEVolTagNormalise(char *sBarCode) {
    constexpr char kBlank = ' ', kFirstPrintable = '!', kLastPrintable = '~';
    size_t n = strnlen(sBarCode, kMaxBarCode);
    while (n && sBarCode[n - 1] == kBlank) --n;
    // Bytes of 80h and above fail either way: below the range where char is signed, above it where
    // it is not. The field is written only after these checks, so a refused one stays as it was.
    for (size_t i = 0; i < n; ++i)
        if (sBarCode[i] < kFirstPrintable || sBarCode[i] > kLastPrintable) return false;
    // A field of blanks only has its first blank leading.
    if (n == 0 && sBarCode[0] == kBlank) return false;
    memset(sBarCode + n, 0, TLE_BARCODE_LEN - n);
    return true;
}

void ConvertIntToAlphaNum(uint64_t ullNo, char *Buff, int iWidth) {
    char rev[kMaxDigits];
    int n = 0;
    // Digits come out last one first and are reversed below: 46 gives "A" (46 % 36 = 10), then
    // "1", so "1A". The loop body runs at least once, so 0 gives "0".
    do {
        int d = int(ullNo % 36);
        rev[n++] = char(d < 10 ? '0' + d : 'A' + d - 10);
        ullNo /= 36;
    } while (ullNo != 0);
    int pad = iWidth > n ? iWidth - n : 0;
    memset(Buff, '0', size_t(pad));
    for (int i = 0; i < n; ++i) Buff[pad + i] = rev[n - 1 - i];
    Buff[pad + n] = '\0';
}

int AddToAlphaNum(char *AlphaNum, uint32_t ulToAdd) {
    if (AlphaNum == nullptr || AlphaNum[0] == '\0') return -1;
    // Looks at 13 bytes at most, so an unterminated field is refused and not read past its end.
    size_t len = strnlen(AlphaNum, kMaxBarCode + 1);
    if (len > kMaxBarCode) return -1;
    // A character up to "9" counts from "0", any other as its code minus 55 ("A" is 10); wrapping is
    // the original arithmetic's, and a sum that grows too long is refused below.
    uint64_t value = 0, scale = 1;
    for (size_t i = len; i-- > 0; scale *= 36) {
        unsigned char c = static_cast<unsigned char>(AlphaNum[i]);
        uint64_t digit = c <= '9' ? uint64_t(int64_t(c) - '0') : uint64_t(c) - 55;
        value += digit * scale;
    }
    char sum[kMaxDigits + 1];
    // The old length as width keeps leading zeros: "0009" + 1 gives "000A". sum has room for 13
    // digits and the NUL.
    ConvertIntToAlphaNum(value + ulToAdd, sum, int(len));
    if (strlen(sum) > kMaxBarCode) return -1;
    strcpy(AlphaNum, sum);
    return 0;
}

void GetNumericBarCode(char *sBarCode, const char *sEndBarCode, uint32_t uiCounter,
                       const char *sStartBarCode) {
    // Emptied first, so both early returns leave an empty barcode; the output must therefore not
    // share a buffer with either input.
    sBarCode[0] = '\0';
    size_t len = sEndBarCode ? strnlen(sEndBarCode, TLE_BARCODE_LEN) : 0;
    if (len == 0 || len > kMaxBarCode) return;
    size_t nines = 0;
    while (nines < len && sEndBarCode[len - 1 - nines] == '9') ++nines;
    size_t from = len - nines;
    // The start's characters from there, as a decimal number; a shorter start reads as 0.
    uint64_t value = 0;
    size_t slen = sStartBarCode ? strnlen(sStartBarCode, TLE_BARCODE_LEN) : 0;
    for (size_t i = from; i < slen && sStartBarCode[i] >= '0' && sStartBarCode[i] <= '9'; ++i)
        value = value * 10 + uint64_t(sStartBarCode[i] - '0');
    char digits[32];
    // "ABC999" with start "ABC100" and counter 7: three nines, value 100, printed as "0000000107",
    // of which the last three digits give "ABC107". The width is never below the number of nines,
    // so enough digits exist to copy.
    int n = snprintf(digits, sizeof digits, "%0*llu", int(nines > 10 ? nines : 10),
                     static_cast<unsigned long long>(value + uiCounter));
    memcpy(sBarCode, sEndBarCode, from);
    memcpy(sBarCode + from, digits + n - int(nines), nines);
    sBarCode[len] = '\0';
}

void GetNewBarCode(const BARCODE_RANGE *pBCRange, char *sBarCode, uint32_t VID, uint32_t uiCounter) {
    char out[2 * kMaxDigits + 1];
    bool fits;
    if (pBCRange == nullptr || pBCRange->sStartBarCode[0] == '\0') {
        // VID 5 and counter 1 give "005" and "00001". A 32-bit number takes at most 7 digits, so
        // both fit in out even when the result is refused.
        ConvertIntToAlphaNum(VID, out, 3);
        ConvertIntToAlphaNum(uiCounter, out + strlen(out), 5);
        fits = strlen(out) <= kMaxBarCode;
    } else {
        // The range's fields need not hold their terminator.
        char end[TLE_BARCODE_LEN + 1] = {}, start[TLE_BARCODE_LEN + 1] = {};
        memcpy(end, pBCRange->sEndBarCode, strnlen(pBCRange->sEndBarCode, TLE_BARCODE_LEN));
        memcpy(start, pBCRange->sStartBarCode, strnlen(pBCRange->sStartBarCode, TLE_BARCODE_LEN));
        TLEDebugMsg(__FILE__, __LINE__, "GetNewBarCodeRange..Range [%s]", end);
        size_t elen = strlen(end);
        bool numeric = false;
        // Also keeps end + elen - 3 from pointing before the string.
        if (elen > 2) {
            TLEDebugMsg(__FILE__, __LINE__, "GetNewBarCode: EndbarCode range [%s]", end);
            if (strcmp(end + elen - 3, "999") == 0) {
                TLEDebugMsg(__FILE__, __LINE__, "Numeric barcode creation specified in End Barcode [%s]",
                            end);
                numeric = true;
            }
        }
        if (numeric) {
            GetNumericBarCode(out, end, uiCounter, start);
            fits = out[0] != '\0';
        } else {
            // A start that fills all 13 bytes still fits in out and is then refused by
            // AddToAlphaNum.
            strcpy(out, start);
            fits = AddToAlphaNum(out, uiCounter) == 0;
        }
    }
    if (!fits) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetNewBarCode: barcode too long");
        sBarCode[0] = '\0';
        return;
    }
    strcpy(sBarCode, out);
}
