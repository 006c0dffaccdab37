# Sourced: the tests of the x86 driver suites that cannot run on the built driver image, one a
# line, each with its reason. scripts/image_suites.sh (CI) and the soak's memcheck run both leave
# them out; image_exclusion_regex and image_exclusion_filter give the list as CTest and GoogleTest
# want it.
image_excluded=(
  # They compare the handlers the driver registered with the linked driver's routines by address;
  # the image's routines are at other addresses and have no names the test could take.
  'Registration.BindAndUnbindSlotsHoldTheStubsOnlyOnFiveOneAndLaterFiveX'
  'Registration.NdisReceivesAFiveZeroLengthRecordDeclaringFourZero'
  'DispatchTable.OnlyTheSixRequestsOfTheDriverReachIt'
)
image_exclusion_regex() { local IFS='|'; echo "^(${image_excluded[*]//./\\.})\$"; }
image_exclusion_filter() { local IFS=':'; echo "-${image_excluded[*]}"; }
