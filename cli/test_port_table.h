// For tests only: VARNOK_TEST_PORT_TABLE names a file whose line n is the
// device of COMn (an empty line or "-": none). It is read again at each look,
// so a test makes receivers appear and vanish by rewriting it. Children of
// the station inherit it with the rest of the environment.
// VARNOK_TEST_SYSFS_ROOT names a fake sysfs tree to read the devices' USB
// identities from (Linux), so that a test gives its pseudo-terminals a USB
// serial number and port.
#pragma once

// Puts the file's table in force when the variable is set.
void UseTestPortTable();
