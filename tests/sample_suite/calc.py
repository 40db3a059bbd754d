"""A tiny module for the sample test suite."""


def add_numbers(a, b):
    return a + b


def multiply_numbers(a, b):
    return a * b


def _sum_of_squares(values):
    return sum(multiply_numbers(v, v) for v in values)


def mean_square(values):
    return _sum_of_squares(values) / len(values)
