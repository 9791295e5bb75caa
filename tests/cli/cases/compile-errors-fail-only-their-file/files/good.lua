return good
