#include "UI/ContentViewController.h"
