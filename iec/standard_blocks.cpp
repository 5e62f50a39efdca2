// The standard function blocks and functions the application uses: R_TRIG,
// TON, LE_TIME, ADD__UINT__UINT, EQ__BOOL__UINT, AND__BOOL__BOOL. Internal to
// the resource; not exported.
