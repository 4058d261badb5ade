// The seam of varnok-flash-test, the tests' build of varnok-flash; the
// installed program has none of it.
// VARNOK_TEST_PORT_TABLE names a file whose line n is the device of COMn (an
// empty line or "-": none). It is read again at each look, so a test makes
// receivers appear and vanish by rewriting it. Children of the station are
// this same build (it starts its own executable) and inherit the variable
// with the rest of the environment.
// VARNOK_TEST_SYSFS_ROOT names a fake sysfs tree to read the devices' USB
// identities from (Linux), so that a test gives its pseudo-terminals a USB
// serial number and port; the tree is read at each look too, so a test may
// change an identity between looks.
// VARNOK_TEST_USB_ID ("1d6b:0104", lower case) is the receiver's USB ID in
// place of the build's, so that a test sees what a build that names one
// does; set but empty, the build names none.
#pragma once

// Puts the file's table, the sysfs tree and the USB ID in force where the
// variables are set.
void UseTestPortTable();
