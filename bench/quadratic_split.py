"""The split run rendered step by step, quadratic as the steps read: membership with
`in` on the sampled lists and, in grouped mode, a scan of every name for each
group (files containing key + separator). Quadratic; only for comparison."""
from __future__ import print_function

import os
import random


def make_data_files(data_dir, train_percent, val_percent, split_str):
    txt_dir = os.path.join(data_dir, 'ImageSets', 'Main')
    if not os.path.exists(txt_dir):
        os.makedirs(txt_dir)
    print('Save splits files to ' + os.path.abspath(txt_dir))
    names = ['info', 'train', 'val', 'trainval', 'test']
    files = [open(os.path.join(txt_dir, n + '.txt'), 'w') for n in names]
    info_file, train_file, val_file, train_val_file, test_file = files
    files_all = os.listdir(os.path.join(data_dir, 'dataset', 'JPEGImages'))
    num_all = len(files_all)
    if split_str is None:
        num_base_train_val = int(num_all * train_percent)
        num_base_val = int(num_base_train_val * val_percent)
        num_base_train = num_base_train_val - num_base_val
        num_base_test = num_all - num_base_train_val
        files_train_val = random.sample(files_all, num_base_train_val)
        files_val = random.sample(files_train_val, num_base_val)
        i_train = i_val = i_train_val = i_test = 0
        for f in files_all:
            name = os.path.splitext(f)[0]
            if f in files_train_val:
                if f in files_val:
                    val_file.write(name)
                    i_val += 1
                    if i_val < num_base_val:
                        val_file.write('\n')
                else:
                    train_file.write(name)
                    i_train += 1
                    if i_train < num_base_train:
                        train_file.write('\n')
                train_val_file.write(name)
                i_train_val += 1
                if i_train_val < num_base_train_val:
                    train_val_file.write('\n')
            else:
                test_file.write(name)
                i_test += 1
                if i_test < num_base_test:
                    test_file.write('\n')
        counts = num_base_train, num_base_val, num_base_train_val, num_base_test
    else:
        print('total images: {}'.format(num_all))
        base_names = list(set(f.split(split_str)[0] for f in files_all))
        num_base_all = len(base_names)
        print('base images: {}'.format(num_base_all))
        num_base_train_val = int(num_base_all * train_percent)
        num_base_val = int(num_base_train_val * val_percent)
        num_base_train = num_base_train_val - num_base_val
        num_base_test = num_base_all - num_base_train_val
        print('tran_val: {}, train: {}, val: {}, test: {}'.format(
            num_base_train_val, num_base_train, num_base_val, num_base_test))
        names_train_val = random.sample(base_names, num_base_train_val)
        names_val = random.sample(names_train_val, num_base_val)
        print('')
        num_train = num_val = num_train_val = num_test = 0
        for name in base_names:
            sname = name + split_str
            selected = [f for f in files_all if sname in f]
            if name in names_train_val:
                if name in names_val:
                    num_val += len(selected)
                    num_train_val += len(selected)
                    for f in selected:
                        n = os.path.splitext(f)[0]
                        val_file.write(n + '\n')
                        train_val_file.write(n + '\n')
                else:
                    num_train += len(selected)
                    num_train_val += len(selected)
                    for f in selected:
                        n = os.path.splitext(f)[0]
                        train_file.write(n + '\n')
                        train_val_file.write(n + '\n')
            else:
                num_test += len(selected)
                for f in selected:
                    test_file.write(os.path.splitext(f)[0] + '\n')
        counts = num_train, num_val, num_train_val, num_test
    for fmt, c in zip(['train: {}/{} \n', 'val: {}/{} \n', 'trainval: {}/{} \n',
                       'test: {}/{} \n'], counts):
        info_file.write(fmt.format(c, num_all))
    for f in files:
        f.close()
