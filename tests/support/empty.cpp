// keeps kv_test_support non-empty
