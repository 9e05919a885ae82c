/* A module for the loader tests. */
int fenro_test_answer(void) { return 42; }
int fenro_test_counter = 7;
