// Texts of the device categories, used by discovery traces and disk-label headers alike.
#include "qlnxml.h"

const char *categoryString(int category) {
    static const char *const kTexts[] = {"virtualized", "direct",          "system",
                                         "unassigned",  "service-enabled", "stripe-set member"};
    return category >= 1 && category <= 6 ? kTexts[category - 1] : "unknown";
}
