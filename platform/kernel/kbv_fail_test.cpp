// The counted failure of control-device requests: skip, count, the counting mode, the clear.
#include "kbv_fixture.h"

namespace {

using kbvFail = KbvFixture;

TEST_F(kbvFail, SkipTwoCountOneFailsTheThirdRequestOfItsNumber) {
    start();
    brevan_max_vdev_req mv{};
    auto results = [&](int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) out.push_back(bv_ioctl(ctl, MAX_VDEV, &mv) == 0 ? 0 : errno);
        return out;
    };
    kbv_test_fail_after(MAX_VDEV, EIO, 2, 1);
    EXPECT_EQ((std::vector<int>{0, 0, EIO, 0, 0}), results(5));
    EXPECT_EQ(5, kbv_test_fail_seen(MAX_VDEV));
    EXPECT_EQ(0, kbv_test_fail_seen(MAX_VDEV + 1));

    kbv_test_fail_after(MAX_VDEV, 0, 0, -1);   // counting: nothing fails
    EXPECT_EQ(std::vector<int>(3, 0), results(3));
    EXPECT_EQ(3, kbv_test_fail_seen(MAX_VDEV));

    kbv_test_fail_after(MAX_VDEV, ENOMEM, 1, -1);   // every one after the first
    EXPECT_EQ((std::vector<int>{0, ENOMEM, ENOMEM}), results(3));
    kbv_test_fail_next(MAX_VDEV, 0, 0);
    EXPECT_EQ(0, kbv_test_fail_seen(MAX_VDEV));
    EXPECT_EQ(std::vector<int>(2, 0), results(2));
}

}  // namespace
